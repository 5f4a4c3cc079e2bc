import { defineConfig } from "vite";

// The page is embedded in the executable and served from the application's own scheme:
// no module preload polyfill (it would inject an inline script, which the window's content
// security policy refuses), no source maps in the bundle, and nothing inlined behind the
// page's back (the logo asks for it explicitly with ?inline).
//
// The four font files keep a short, stable name: /assets/poppins-<weight>-<hash>.woff2.
const fontName = /^poppins-latin-(\d{3})-normal\.woff2$/;

export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.CORVIA_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    sourcemap: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        assetFileNames: (asset) => {
          const name = (asset.names?.[0] ?? asset.name ?? "").split("/").pop() ?? "";
          const font = fontName.exec(name);
          if (font) return `assets/poppins-${font[1]}-[hash][extname]`;
          return "assets/[name]-[hash][extname]";
        },
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
