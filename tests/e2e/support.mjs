// Shared helpers of the end-to-end suite: a fresh home folder per start, WebKitWebDriver on a
// free loopback port, a selenium-webdriver session on the real window, screenshots.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import http from "node:http";

const here = path.dirname(new URL(import.meta.url).pathname);
const source = path.resolve(here, "../..");
export const uiDir = process.env.CORVIA_UI_DIR ?? path.join(source, "ui");
export const appPath = process.env.CORVIA_APP ?? path.join(source, "build", "corvia-wiki-ai");
export const driverPath = process.env.CORVIA_WEBDRIVER ?? "WebKitWebDriver";
export const artifacts = process.env.CORVIA_E2E_ARTIFACTS ?? path.join(source, "build", "e2e-artifacts");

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
process.on("exit", () => {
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

// Starts the application through WebKitWebDriver with a home folder of its own and returns
// { driver, home, dataFolder, stop }. `env` is added to the application's environment.
export async function startApp({ env = {}, home, args = ["--automation"] } = {}) {
  home ??= tempDir("home");
  const port = await freePort();
  const childEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    ...env,
  };
  const log = fs.openSync(path.join(home, "driver.log"), "a");
  const child = spawn(driverPath, [`--port=${port}`, "--host=127.0.0.1"], {
    env: childEnv,
    stdio: ["ignore", log, log],
  });
  fs.closeSync(log);
  try {
    await waitForDriver(port, child, Date.now() + 20000);
    const capabilities = new webdriver.Capabilities({
      browserName: APP_NAME,
      "webkitgtk:browserOptions": { binary: appPath, args },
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
    };
    return { driver, home, dataFolder: path.join(home, "data", "it.corvia.wikiai"), stop };
  } catch (e) {
    child.kill("SIGTERM");
    throw new Error(`${e.message}\n--- driver log ---\n${fs.readFileSync(path.join(home, "driver.log"), "utf8")}`);
  }
}

// Waits until the page has answered its start-up commands.
export async function waitReady(driver) {
  await driver.wait(until.elementLocated(By.css("main[data-ready='1']")), 20000);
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

export async function screenshot(driver, name) {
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
