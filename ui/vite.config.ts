import { defineConfig } from "vite";

// The page is embedded in the executable and served from the application's own scheme:
// relative asset paths, no module preload polyfill (it would inject an inline script, which
// the window's content security policy refuses), and no source maps in the bundle.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.CORVIA_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    sourcemap: false,
    assetsInlineLimit: 0,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
