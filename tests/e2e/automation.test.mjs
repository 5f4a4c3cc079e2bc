// Automation is allowed only in the start WebKitWebDriver makes with --automation.
import { it } from "node:test";
import assert from "node:assert/strict";
import { startApp } from "./support.mjs";

it("refuses a WebDriver session to a window started without --automation", async () => {
  let app;
  try {
    app = await startApp({ args: [] });
  } catch (e) {
    assert.match(e.message, /Failed to match capabilities|automation/i);
    return;
  }
  await app.stop();
  assert.fail("a WebDriver session was opened on a window started without --automation");
});
