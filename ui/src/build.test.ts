// The built page as the shell embeds it: one script, one stylesheet, the four Poppins files
// under their short names, the logo inside the script, nothing fetched from elsewhere.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
let outDir: string;
let files: string[];
const read = (name: string) => fs.readFileSync(path.join(outDir, name), "utf8");

beforeAll(async () => {
  outDir = fs.mkdtempSync(path.join(os.tmpdir(), "corvia-ui-build-"));
  await build({ root: uiDir, logLevel: "silent", build: { outDir, emptyOutDir: true } });
  files = fs.readdirSync(path.join(outDir, "assets")).map((f) => "assets/" + f);
}, 60000);

afterAll(() => {
  fs.rmSync(outDir, { recursive: true, force: true });
});

describe("the built page", () => {
  it("holds one script, one stylesheet and the four font weights under their short names", () => {
    expect(files.filter((f) => f.endsWith(".js"))).toHaveLength(1);
    expect(files.filter((f) => f.endsWith(".css"))).toHaveLength(1);
    const fonts = files.filter((f) => f.endsWith(".woff2")).sort();
    expect(fonts.map((f) => /^(assets\/poppins-\d+)-[\w-]+\.woff2$/.exec(f)?.[1])).toEqual([
      "assets/poppins-400",
      "assets/poppins-500",
      "assets/poppins-600",
      "assets/poppins-700",
    ]);
    expect(files).toHaveLength(6);
  });

  it("declares every font file with swap, and loads nothing from outside its own files", () => {
    const css = read(files.find((f) => f.endsWith(".css"))!);
    const faces = css.match(/@font-face\{[^}]*\}/g) ?? [];
    expect(faces).toHaveLength(4);
    for (const weight of ["400", "500", "600", "700"]) {
      const face = faces.find((f) => f.includes(`font-weight:${weight}`));
      expect(face, weight).toMatch(new RegExp(`url\\(/assets/poppins-${weight}-[\\w-]+\\.woff2\\)`));
      expect(face).toContain("font-display:swap");
    }
    const script = read(files.find((f) => f.endsWith(".js"))!);
    const html = read("index.html");
    for (const text of [css, html]) expect(text).not.toMatch(/https?:\/\//);
    // The script names web addresses only as text: the LM Studio default (loopback), the
    // SVG and MathML namespaces of the renderer, which are names, not places to load from,
    // and the scheme markdown-it's link finder (turned off here) writes before a bare
    // «www.» address, a prefix with no host of its own.
    for (const url of script.match(/https?:\/\/[^\s"'`)]+/g) ?? []) {
      expect(url).toMatch(/^http:\/\/(127\.0\.0\.1[:/]|www\.w3\.org\/|\$\{\w+\.url\}$)/);
    }
  });

  it("carries the logo as a WebP inside the script, and the page names its two files only", () => {
    const script = read(files.find((f) => f.endsWith(".js"))!);
    expect(script).toMatch(/data:image\/webp;base64,UklGR/);
    const html = read("index.html");
    expect(html).toContain('<html lang="it">');
    expect(html).toContain("<title>Corvia Wiki AI</title>");
    // An inline script would be refused by the window's policy.
    expect(html.match(/<script\b[^>]*>/g)).toEqual([expect.stringMatching(/src="\/assets\/index-[\w-]+\.js"/)]);
    expect(html.match(/<link rel="stylesheet"[^>]*>/g)).toHaveLength(1);
  });
});
