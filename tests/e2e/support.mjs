// Shared helpers of the end-to-end suite: a fresh home folder per start, WebKitWebDriver on a
// free loopback port, a selenium-webdriver session on the real window, screenshots, the
// stand-in LM Studio server, the command line on the same home, and ways to find what a
// person sees on the page (a button by its text, a field by its label).
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import { outsideConnections } from "./connections.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const source = path.resolve(here, "../..");
export const uiDir = process.env.CORVIA_UI_DIR ?? path.join(source, "ui");
export const appPath = process.env.CORVIA_APP ?? path.join(source, "build", "corvia-wiki-ai");
export const driverPath = process.env.CORVIA_WEBDRIVER ?? "WebKitWebDriver";
export const artifacts = process.env.CORVIA_E2E_ARTIFACTS ?? path.join(source, "build", "e2e-artifacts");
export const standinPath = process.env.CORVIA_STANDIN ?? path.join(path.dirname(appPath), "lm-standin");
// Small real documents the journeys import: a text note, a text PDF, a scanned PDF and a
// workbook (see fixtures/README.md).
export const fixtureDocuments = path.join(here, "fixtures", "documents");

// selenium-webdriver is a dependency of the ui/ project (one npm ci installs everything).
const requireFromUi = createRequire(path.join(uiDir, "package.json"));
export const webdriver = requireFromUi("selenium-webdriver");
export const { By, until } = webdriver;

export const APP_NAME = "corvia-wiki-ai"; // the name the application gives its automation session
export const START_URI = "corvia://app/index.html";
export const POLICY =
  "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; font-src 'self' data:";

// Temporary folders go when the test file's process ends (CORVIA_E2E_KEEP=1 keeps them,
// with the driver's log, for reading a failure).
const made = [];
// Children (the driver, the stand-in) that a failing test file may leave running are ended
// with it.
const children = [];
process.on("exit", () => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  if (process.env.CORVIA_E2E_KEEP) return;
  // A web process of a window just closed may still be writing its cache into the folder:
  // retry a little, and never let a leftover temporary folder fail the tests.
  for (const dir of made) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    } catch (error) {
      console.error(`temporary folder left behind: ${dir} (${error.code})`);
    }
  }
});

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `corvia-e2e-${prefix}-`));
  made.push(dir);
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child, deadline) {
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
    const ready = await new Promise((resolve) => {
      const req = http.get({ host: "127.0.0.1", port, path: "/status", timeout: 1000 }, (res) => {
        res.resume();
        resolve(res.statusCode === 200);
      });
      req.on("error", () => resolve(false));
      req.on("timeout", () => {
        req.destroy();
        resolve(false);
      });
    });
    if (ready) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

// The environment of the application on a home folder of its own.
export function appEnv(home, env = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    ...env,
  };
}

// Runs the command line on the same home folder as a window would; returns its JSON output.
// Used to prepare a wiki for a journey that starts later in a person's story.
export function cli(home, ...args) {
  const r = spawnSync(appPath, args, { env: appEnv(home), encoding: "utf8", timeout: 300000 });
  if (r.status !== 0) throw new Error(`corvia-wiki-ai ${args.join(" ")}: ${r.status}\n${r.stderr}`);
  return r.stdout.trim() ? JSON.parse(r.stdout) : null;
}

// ---- Connections: every window runs under strace ----
//
// Each window of the suite, with every process it starts (WebKit's web and network processes,
// the OCR helper and the programs it runs), is traced with `strace -f -e trace=connect`; when
// the window stops, a connect() to anything but a local socket, netlink or the loopback fails
// the test (see connections.mjs). Only connect() stops a process (the filter is in the kernel,
// --seccomp-bpf); what remains is a stop at each new thread or process, which the tracer must
// follow, a few milliseconds each on a busy machine (an import keeps its extraction threads
// from file to file, so a large folder costs a handful of them, not one per file).

function onPath(name) {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const file = path.join(dir || ".", name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this folder
    }
  }
  return null;
}

// Looked up once, before a test may put its own folders first on PATH.
export const stracePath = process.env.CORVIA_STRACE || onPath("strace");

// A trace for one window: `command(program, args)` gives the command line that runs it traced,
// `check()` waits for the trace to be complete and throws, listing them, if it holds outside
// connections.
export function connectionTrace() {
  if (!stracePath || !fs.existsSync(stracePath)) {
    // Never a silent skip: without strace the privacy promise would go unchecked.
    throw new Error("strace is needed to check the window's connections (./dev setup installs it)");
  }
  const dir = tempDir("connect");
  const file = path.join(dir, "connect.trace");
  // -DD: strace runs as a grandchild in a process group of its own, so the process that was
  // started (and that the driver or a test may end with a signal) is the application itself,
  // with its own pid, name and exit status; strace writes on until the last traced process ends.
  const command = (program, args) => [
    stracePath,
    ["-DD", "-f", "--seccomp-bpf", "-qq", "-e", "trace=connect", "-e", "signal=none", "-o", file, "--", program, ...args],
  ];
  const check = async (timeout = 60000) => {
    const deadline = Date.now() + timeout;
    while (tracerRunning(file)) {
      if (Date.now() > deadline) {
        throw new Error(
          `strace still tracing ${timeout / 1000} s after the window stopped: a process of the window outlived it\n` +
            tracedProcesses(file).join("\n"),
        );
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    if (!fs.existsSync(file)) throw new Error(`strace wrote no trace (${file})`);
    const outside = outsideConnections(fs.readFileSync(file, "utf8"));
    if (outside.length > 0) throw new Error(`the window connected outside the machine:\n${outside.join("\n")}`);
  };
  return { dir, file, command, check };
}

// The pid of the strace writing `file`, or null once it has ended: the tracer is no child of
// ours (-DD), so it is found by its command line. A process that has ended but not been
// reaped has none left.
function tracerPid(file) {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").includes(file)) return Number(entry);
    } catch {
      // gone meanwhile, or another user's
    }
  }
  return null;
}
const tracerRunning = (file) => tracerPid(file) !== null;

// "pid: command line" of each process the strace writing `file` still traces: what outlived
// the window, for the failure's message.
function tracedProcesses(file) {
  const tracer = tracerPid(file);
  if (tracer === null) return [];
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = fs.readFileSync(`/proc/${entry}/status`, "utf8");
      if (Number(/^TracerPid:\s*(\d+)/m.exec(status)?.[1]) !== tracer) continue;
      found.push(`${entry}: ${fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").join(" ").trim()}`);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// A program that runs the application traced, for the driver, which starts the "browser" from
// one path with the session's arguments and environment: both pass through unchanged.
function tracedBinary(trace) {
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  const [program, args] = trace.command(appPath, []);
  const script = path.join(trace.dir, "traced-corvia-wiki-ai");
  fs.writeFileSync(script, `#!/bin/sh\nexec ${[program, ...args].map(quote).join(" ")} "$@"\n`);
  fs.chmodSync(script, 0o755);
  return script;
}

// Starts the application through WebKitWebDriver with a home folder of its own and returns
// { driver, home, dataFolder, stop }. `env` is added to the application's environment. The
// window runs under strace; stop() fails when it connected anywhere but the loopback.
export async function startApp({ env = {}, home, args = ["--automation"] } = {}) {
  home ??= tempDir("home");
  const trace = connectionTrace();
  const binary = tracedBinary(trace);
  const port = await freePort();
  const childEnv = appEnv(home, env);
  const log = fs.openSync(path.join(home, "driver.log"), "a");
  const child = spawn(driverPath, [`--port=${port}`, "--host=127.0.0.1"], {
    env: childEnv,
    stdio: ["ignore", log, log],
  });
  fs.closeSync(log);
  children.push(child);
  try {
    await waitForDriver(port, child, Date.now() + 20000);
    const capabilities = new webdriver.Capabilities({
      browserName: APP_NAME,
      "webkitgtk:browserOptions": { binary, args },
    });
    const driver = await new webdriver.Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities(capabilities)
      .build();
    await driver.manage().setTimeouts({ script: 20000 });
    const stop = async () => {
      try {
        await driver.quit();
      } catch {
        // the window may already be gone
      }
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      await trace.check();
    };
    return { driver, home, dataFolder: path.join(home, "data", "it.corvia.wikiai"), stop };
  } catch (e) {
    child.kill("SIGTERM");
    throw new Error(`${e.message}\n--- driver log ---\n${fs.readFileSync(path.join(home, "driver.log"), "utf8")}`);
  }
}

// Waits until the page is drawn and has subscribed to the core's events.
export async function waitReady(driver) {
  await driver.wait(until.elementLocated(By.css(".app-shell[data-ready='1']")), 30000);
}

// Calls a command through the page's bridge; resolves to { ok, value } or { ok: false, error }.
export async function invoke(driver, name, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__corvia.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error: typeof error === "string" ? error : "non-string: " + String(error) }));`,
    name,
    args,
  );
}

// Saves what the window shows now. The page is let paint first (two animation frames): the
// picture is taken from the last painted frame, which may lag the document by a step.
export async function screenshot(driver, name) {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`,
  );
  fs.mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, `${name}.png`);
  fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
  return file;
}

// A loopback HTTP server that records every request it gets.
export async function recordingServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "Content-Type": "text/html", "Access-Control-Allow-Origin": "*" });
    res.end("<p id='outside'>fuori</p>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

// The stand-in LM Studio server (tools/lm-standin) on a free loopback port, scripted with
// `script` (keys listed in its header). `answered()` lists the requests it has answered,
// as "METHOD /path -> status" lines.
export async function startStandin(script = {}) {
  const dir = tempDir("standin");
  const file = path.join(dir, "script.json");
  fs.writeFileSync(file, JSON.stringify(script));
  const child = spawn(standinPath, ["--port", "0", "--script", file], { stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  const lines = [];
  let pending = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    pending += chunk;
    const parts = pending.split("\n");
    pending = parts.pop();
    lines.push(...parts);
  });
  const endpoint = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    child.once("exit", (code) => reject(new Error(`lm-standin ended with ${code}: ${lines.join("\n")}`)));
  });
  let stopped = false;
  return {
    endpoint,
    answered: () => [...lines],
    stop: async () => {
      if (stopped) return;
      stopped = true;
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    },
  };
}

// An address on the loopback where nothing listens.
export async function deadEndpoint() {
  return `http://127.0.0.1:${await freePort()}`;
}

// An opener that stands in for the desktop's (xdg-open, looked up on PATH): it records each
// call's arguments as one JSON line. Returns { env, calls() } to start the application with.
export function recordingOpener() {
  const dir = tempDir("opener");
  const log = path.join(dir, "calls.jsonl");
  const script = path.join(dir, "xdg-open");
  fs.writeFileSync(
    script,
    `#!${process.execPath}\nrequire("fs").appendFileSync(${JSON.stringify(log)}, JSON.stringify(process.argv.slice(2)) + "\\n");\n`,
  );
  fs.chmodSync(script, 0o755);
  return {
    env: { PATH: `${dir}:${process.env.PATH}` },
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []),
  };
}

// Copies the fixture documents into a folder of their own under `parent` (an import names
// files by where they were imported from).
export function copyDocuments(parent, name = "documenti") {
  const dir = path.join(parent, name);
  fs.mkdirSync(dir, { recursive: true });
  for (const file of fs.readdirSync(fixtureDocuments)) fs.copyFileSync(path.join(fixtureDocuments, file), path.join(dir, file));
  return dir;
}

// The running processes whose environment holds HOME=`home`: the application started on that
// home and every program it started (the OCR helper, WebKit's processes), and the driver.
// [{ pid, name }], the name as the kernel keeps it (at most 15 characters).
export function processesOfHome(home) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // A process that has ended but not been reaped has no environment left: not listed.
      if (!fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) continue;
      found.push({ pid: Number(entry), name: fs.readFileSync(`/proc/${entry}/comm`, "utf8").trim() });
    } catch {
      // gone meanwhile, or another user's
    }
  }
  return found;
}

// The programs an import starts to read a PDF; none may outlive it.
export const IMPORT_HELPERS = ["corvia-ocr", "pdftoppm", "pdftotext", "tesseract"];

// Where the build writes its fixture PDFs (tests/fixtures/pdf/make_pdfs.py), beside the program.
export const builtPdfs = path.join(path.dirname(appPath), "fixtures", "pdf");

// ---- What a person sees ----

// Runs in the page: every drawn element that is cut off, with the reason. Every drawn element
// must lie inside the window, or below the fold of a container that scrolls down to it; nothing
// may need sideways scrolling or stick out of a box that hides its overflow, unless the box
// shortens its text with an ellipsis on purpose.
export const CUT_OFF = `
  const vw = window.innerWidth, vh = window.innerHeight, slack = 1;
  const problems = [];
  const describe = (el) => el.tagName.toLowerCase() + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\\s+/).join(".") : "")
    + " «" + (el.innerText ?? "").replace(/\\s+/g, " ").trim().slice(0, 40) + "»";
  const scrolls = (style, axis) => /(auto|scroll)/.test(axis === "x" ? style.overflowX : style.overflowY);
  const hides = (style, axis) => /(hidden|clip)/.test(axis === "x" ? style.overflowX : style.overflowY);
  const root = document.documentElement;
  if (root.scrollWidth > vw + slack) problems.push("the page scrolls sideways: " + root.scrollWidth + " > " + vw);
  if (root.scrollHeight > vh + slack) problems.push("the page itself scrolls: " + root.scrollHeight + " > " + vh);
  for (const el of document.body.querySelectorAll("*")) {
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.display === "contents") continue;
    const r = el.getBoundingClientRect();
    // Nothing drawn, or a 1-pixel box kept for assistive technology only.
    if (r.width <= 1 || r.height <= 1 || el.getClientRects().length === 0) continue;
    if (el.closest("svg") && el.tagName.toLowerCase() !== "svg") continue;
    let clippedX = false, clippedY = false, scrolledY = false;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      const ar = a.getBoundingClientRect();
      for (const axis of ["x", "y"]) {
        const [lo, hi, alo, ahi] = axis === "x" ? [r.left, r.right, ar.left, ar.right] : [r.top, r.bottom, ar.top, ar.bottom];
        const outside = lo < alo - slack || hi > ahi + slack;
        // Scrolling down to reach something is fine; scrolling sideways is not.
        if (axis === "y" && scrolls(s, axis)) { scrolledY = true; continue; }
        if (axis === "x" && outside && scrolls(s, axis)) { clippedX = true; continue; }
        if (!outside || !hides(s, axis)) continue;
        // Text shortened with an ellipsis on purpose is not cut off.
        if (axis === "x" && s.textOverflow === "ellipsis") continue;
        if (axis === "x") clippedX = true;
        if (axis === "y" && !scrolledY) clippedY = true;
      }
    }
    if (clippedX || clippedY) { problems.push("cut by a box that hides it: " + describe(el)); continue; }
    if (r.left < -slack || r.right > vw + slack) problems.push("out of the window sideways: " + describe(el) + " " + Math.round(r.left) + "–" + Math.round(r.right));
    if (!scrolledY && (r.top < -slack || r.bottom > vh + slack)) problems.push("out of the window below or above: " + describe(el) + " " + Math.round(r.top) + "–" + Math.round(r.bottom));
  }
  // Own text wider than its box and not shortened on purpose.
  for (const el of document.body.querySelectorAll("button, label, h1, h2, h3, p, span, summary, strong, small")) {
    const s = getComputedStyle(el);
    if (el.getClientRects().length === 0 || s.overflowX === "visible" || s.textOverflow === "ellipsis") continue;
    if (el.scrollWidth > el.clientWidth + slack) problems.push("text wider than its box: " + describe(el));
  }
  return [...new Set(problems)];`;


// Polls `script` (run in the page with `args`) until it returns something truthy, and
// returns that. A failure names `what` and the last value seen.
export async function waitFor(driver, what, script, args = [], timeout = 30000) {
  let last;
  try {
    return await driver.wait(async () => {
      last = await driver.executeScript(script, ...args);
      return last;
    }, timeout);
  } catch (e) {
    throw new Error(`waiting for ${what}: ${e.message} (last: ${JSON.stringify(last)})`);
  }
}

// Text with runs of white space made one space, as a reader takes it.
const NORMALISE = "const norm = (s) => (s ?? '').replace(/\\s+/g, ' ').trim();";

// Page-side `text(el)`: the text of the drawn parts of an element as written in the page
// (not as a style may transform it, capitals say), a space between elements, white space
// normalised.
export const TEXT = `${NORMALISE}
  const text = (el) => {
    const walk = (node) => {
      if (node.nodeType === Node.TEXT_NODE) return node.data;
      if (node.nodeType !== Node.ELEMENT_NODE || node.getClientRects().length === 0) return "";
      if (node.tagName === "OPTION" || node.tagName === "SCRIPT" || node.tagName === "STYLE") return "";
      return " " + [...node.childNodes].map(walk).join("") + " ";
    };
    return el ? norm(walk(el)) : null;
  };`;

// The drawn text of the first element matching `css`, or null when there is none.
export async function textOf(driver, css) {
  return driver.executeScript(`${TEXT} return text(document.querySelector(arguments[0]));`, css);
}

// Waits until the first element matching `css` shows `phrase` in its drawn text.
export async function waitText(driver, css, phrase, timeout = 30000) {
  return waitFor(
    driver,
    `"${phrase}" in ${css}`,
    `${TEXT} return text(document.querySelector(arguments[0]))?.includes(arguments[1]);`,
    [css, phrase],
    timeout,
  );
}

// The drawn texts of every element matching `css`.
export async function textsOf(driver, css) {
  return driver.executeScript(`${TEXT} return [...document.querySelectorAll(arguments[0])].map(text);`, css);
}

// Whether an element matching `css` is on the page and drawn.
export async function isShown(driver, css) {
  return driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";`,
    css,
  );
}

// The first drawn button (or summary) whose text starts with `text` (or else holds it),
// optionally within the first element matching `scope`; waits for it.
export async function button(driver, text, scope = "", timeout = 20000) {
  return waitFor(
    driver,
    `the button "${text}"${scope ? " in " + scope : ""}`,
    `${NORMALISE} const [text, scope] = arguments;
     const root = scope ? document.querySelector(scope) : document;
     if (!root) return null;
     // Text that starts with it first; else text that holds it (after an icon, say).
     const drawn = [...root.querySelectorAll("button, summary")].filter((b) => b.getClientRects().length > 0);
     return drawn.find((b) => norm(b.textContent).startsWith(text)) ?? drawn.find((b) => norm(b.textContent).includes(text)) ?? null;`,
    [text, scope],
    timeout,
  );
}

// The button holding `text` once it is enabled (a check still running keeps it disabled).
export async function enabledButton(driver, text) {
  return waitFor(
    driver,
    `'${text}' enabled`,
    `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.includes(arguments[0]));
     return b && !b.disabled ? b : null;`,
    [text],
  );
}

// Clicks the button whose text starts with `text` as a person would (a WebDriver click).
export async function clickButton(driver, text, scope = "") {
  const el = await button(driver, text, scope);
  await el.click();
  return el;
}

// The form control labelled `label` (a <label> whose own text starts with it, or an
// aria-label equal to it); waits for it.
export async function field(driver, label, timeout = 20000) {
  return waitFor(
    driver,
    `the field "${label}"`,
    `${NORMALISE} const [label] = arguments;
     const byAria = document.querySelector('[aria-label="' + CSS.escape(label) + '"]');
     if (byAria) return byAria;
     for (const l of document.querySelectorAll("label")) {
       if (!norm(l.textContent).startsWith(label)) continue;
       const control = l.control ?? l.querySelector("input, select, textarea");
       if (control) return control;
     }
     return null;`,
    [label],
    timeout,
  );
}

// Replaces the text of a field as a person would: select all, type.
export async function typeInto(driver, element, text) {
  await element.clear();
  if (text) await element.sendKeys(text);
}

// The setup steps in the sidebar: [{ label, marker, active, done }], in order.
export async function steps(driver) {
  return driver.executeScript(`${NORMALISE}
    const items = [...document.querySelectorAll(".sidebar button")].filter((b) =>
      ["Privacy", "Sistema", "Modello", "Crea Wiki", "Workspace"].some((l) => norm(b.textContent).endsWith(l)));
    return items.map((b) => {
      const text = norm(b.textContent);
      const label = ["Privacy", "Sistema", "Modello", "Crea Wiki", "Workspace"].find((l) => text.endsWith(l));
      const marked = b.closest(".active, .done") ?? b;
      return { label, marker: text.slice(0, text.length - label.length).trim(),
               active: b.classList.contains("active") || marked.classList.contains("active"),
               done: b.classList.contains("done") || marked.classList.contains("done") };
    });`);
}

// Moves to a setup step by its label in the sidebar, opening the collapsed "Configurazione"
// section first when a wiki is active.
export async function goToStep(driver, label) {
  await driver.executeScript(
    `const d = [...document.querySelectorAll(".sidebar details")].find((x) => x.querySelector("summary")?.textContent.includes("Configurazione"));
     if (d && !d.open) d.querySelector("summary").click();`,
  );
  const stepButton = await waitFor(
    driver,
    `the step "${label}"`,
    `const [label] = arguments;
     return [...document.querySelectorAll(".sidebar button")].find((b) =>
       b.getClientRects().length > 0 && b.textContent.replace(/\\s+/g, " ").trim().endsWith(label)) ?? null;`,
    [label],
  );
  await stepButton.click();
}

// Records, from now on, every distinct state of the elements matching `css` (its text,
// classes and the attributes named) into window[name], through a MutationObserver: what was
// on the page for however short a time, without polling.
export async function recordStates(driver, name, css, attributes = []) {
  await driver.executeScript(
    `const [name, css, attributes] = arguments;
     ${TEXT}
     const states = (window[name] = []);
     const snap = () => {
       const el = document.querySelector(css);
       const state = el
         ? { text: text(el), className: el.className,
             attributes: Object.fromEntries(attributes.map((a) => [a, el.getAttribute(a)])),
             progress: el.querySelector("progress") ? { value: el.querySelector("progress").getAttribute("value"),
                                                         max: el.querySelector("progress").getAttribute("max") } : null }
         : null;
       const key = JSON.stringify(state);
       if (states.length === 0 || JSON.stringify(states.at(-1)) !== key) states.push(state);
     };
     snap();
     new MutationObserver(snap).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
    name,
    css,
    attributes,
  );
}

export async function recorded(driver, name) {
  return driver.executeScript("return window[arguments[0]]", name);
}

// Replaces the answer the automation's open dialog gives next (a list of paths, [] cancels).
export function dialogAnswer(file, paths) {
  fs.writeFileSync(file, JSON.stringify(paths));
}

export function dialogCalls(log) {
  return fs.existsSync(log) ? fs.readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
}
