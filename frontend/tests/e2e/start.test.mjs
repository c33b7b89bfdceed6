// The page's start in a real browser: the delivered document, the splash,
// and the consent dialog with its stored item. Needs no service.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { after, before, test } from "node:test";
import {
  SPLASH_GONE_MS,
  launchBrowser,
  newProfileDir,
  passStartScreens,
  screenshotPath,
  startStaticServer,
} from "./harness.mjs";

const DECLINE_URL = "https://duckduckgo.com/";
let site;
const profiles = [];

async function freshBrowser() {
  const dir = await newProfileDir();
  profiles.push(dir);
  const context = await launchBrowser(dir);
  return { dir, context, page: context.pages()[0] ?? (await context.newPage()) };
}

before(async () => {
  site = await startStaticServer();
});
after(async () => {
  await site?.close();
  for (const dir of profiles) await rm(dir, { recursive: true, force: true });
});

test("the delivered document shows the splash at 0 % and the initial page before any script runs", async () => {
  const html = await (await fetch(`${site.origin}/`)).text();
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1"/);
  assert.doesNotMatch(html, /woff2?|fonts\.googleapis/);

  const { context, page } = await freshBrowser();
  try {
    // Without its script the page must still show the splash and the initial form.
    await page.route(/\.js$/, (route) => route.abort());
    await page.goto(`${site.origin}/`);
    assert.equal(await page.locator(".spl-row b").textContent(), "0%");
    assert.equal(await page.locator(".spl-row span").textContent(), "Loading... please wait");
    assert.equal(await page.locator(".convert").textContent(), "Convert to MP3 →");
    assert.equal(await page.locator("#format").inputValue(), "mp3");
    assert.equal(await page.locator("#bitrate").inputValue(), "192");
    assert.equal(await page.locator(".tab-on .tab-title").textContent(), "Upload File");
    assert.equal(await page.getByRole("status").count(), 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
  } finally {
    await context.close();
  }
});

test("the splash counts up, blocks scrolling and is gone after about 5.4 s", async () => {
  const { context, page } = await freshBrowser();
  try {
    // Timed on the page's own clock from its own start, not from before the load: on a busy machine
    // the load alone can take seconds. The first percent that is not 0 tells how long the script had run.
    await page.addInitScript(() => {
      const times = (window.__splashTimes = {});
      new MutationObserver(() => {
        const now = performance.now();
        const percent = Number.parseInt(document.querySelector(".spl-row b")?.textContent ?? "0", 10);
        if (times.start === undefined && percent > 0) times.start = now - percent * 50; // 1 % is 50 ms
        if (times.start !== undefined && times.gone === undefined && !document.querySelector(".splash"))
          times.gone = now;
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    await page.goto(`${site.origin}/`);
    await page.waitForFunction(
      () => Number.parseInt(document.querySelector(".spl-row b")?.textContent ?? "0", 10) >= 20,
    );
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
    await page.mouse.move(600, 400);
    await page.mouse.wheel(0, 600);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    // The splash covers the consent dialog while it shows.
    assert.ok(await page.evaluate(() => document.elementFromPoint(600, 400)?.closest(".splash") !== null));

    // At 100 % the splash fades out over 0.45 s (headless frames are too sparse to sample the fade itself).
    // Read in the same step that sees "Launching...": on a busy machine a second round trip can come
    // after the splash has gone.
    const launching = await page.waitForFunction(
      () => {
        const el = document.querySelector(".splash");
        if (el?.querySelector(".spl-row span")?.textContent !== "Launching...") return false;
        const style = getComputedStyle(el);
        const out = [...document.styleSheets]
          .flatMap((sheet) => [...sheet.cssRules])
          .find((rule) => rule.selectorText === ".splash.splash-out");
        return [
          el.querySelector(".spl-row b")?.textContent,
          el.classList.contains("splash-out"),
          style.transitionProperty,
          style.transitionDuration,
          out?.style.opacity,
        ];
      },
      null,
      { polling: 20 },
    );
    assert.deepEqual(await launching.jsonValue(), ["100%", true, "opacity", "0.45s", "0"]);
    await page.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
    const times = await page.evaluate(() => window.__splashTimes);
    const gone = Math.round(times.gone - times.start);
    assert.ok(gone >= SPLASH_GONE_MS - 300 && gone <= SPLASH_GONE_MS + 2500, `splash gone after ${gone} ms`);

    assert.equal(await page.evaluate(() => document.body.style.overflow), "");
    // Hydration took the delivered elements over instead of adding a second page.
    assert.equal(await page.locator("main").count(), 1);
    await page.getByRole("button", { name: "I Agree — Continue" }).click();
    await page.mouse.wheel(0, 600);
    await page.waitForFunction(() => window.scrollY > 0);

    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: await screenshotPath("page-1200x800.png") });
  } finally {
    await context.close();
  }
});

test("consent is asked at the first start only and remembered across reloads and restarts", async () => {
  const { dir, context, page } = await freshBrowser();
  let second;
  try {
    await page.goto(`${site.origin}/`);
    await passStartScreens(page, { agree: false });
    const dialog = page.getByRole("dialog", { name: "Terms of Use & Disclaimer" });
    await dialog.waitFor();
    await page.screenshot({ path: await screenshotPath("consent-1200x800.png") });
    // The backdrop does not close it.
    await page.mouse.click(10, 10);
    assert.ok(await dialog.isVisible());
    await page.getByRole("button", { name: "I Agree — Continue" }).click();
    assert.equal(await dialog.count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("korvella-consent")), "accepted");

    await page.reload();
    await passStartScreens(page, { agree: false });
    await page.waitForTimeout(300);
    assert.equal(await dialog.count(), 0);
    await context.close();

    second = await launchBrowser(dir);
    const again = second.pages()[0] ?? (await second.newPage());
    await again.goto(`${site.origin}/`);
    await passStartScreens(again, { agree: false });
    await again.waitForTimeout(300);
    assert.equal(await again.getByRole("dialog").count(), 0);
    assert.equal(await again.locator(".convert").textContent(), "Convert to MP3 →");
  } finally {
    await context.close().catch(() => undefined);
    await second?.close();
  }
});

test("I Do Not Agree sends the window away and stores nothing, so the dialog asks again", async () => {
  const { context, page } = await freshBrowser();
  try {
    await context.route(`${DECLINE_URL}**`, (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<title>search</title><p>search page</p>" }),
    );
    await page.goto(`${site.origin}/`);
    await passStartScreens(page, { agree: false });
    await Promise.all([page.waitForURL(DECLINE_URL), page.getByRole("button", { name: "I Do Not Agree" }).click()]);
    assert.equal(page.url(), DECLINE_URL);

    await page.goto(`${site.origin}/`);
    assert.equal(await page.evaluate(() => localStorage.getItem("korvella-consent")), null);
    await passStartScreens(page, { agree: false });
    await page.getByRole("dialog", { name: "Terms of Use & Disclaimer" }).waitFor();
  } finally {
    await context.close();
  }
});

test("Terms of Use and Privacy Policy open from the footer and close on the backdrop or ✕ Close", async () => {
  const { context, page } = await freshBrowser();
  try {
    await page.goto(`${site.origin}/`);
    await passStartScreens(page);
    await page.getByRole("button", { name: "Terms of Use" }).click();
    const terms = page.getByRole("dialog", { name: "Terms of Use" });
    await terms.waitFor();
    await terms.getByText("REPEAT INFRINGER POLICY.").click();
    assert.ok(await terms.isVisible(), "a click inside the panel keeps it open");
    await page.screenshot({ path: await screenshotPath("terms-1200x800.png") });
    await page.mouse.click(15, 400);
    assert.equal(await terms.count(), 0);

    await page.getByRole("button", { name: "Privacy Policy" }).click();
    const privacy = page.getByRole("dialog", { name: "Privacy Policy" });
    await privacy.getByRole("heading", { name: "Disclosures of Information" }).waitFor();
    await privacy.getByRole("button", { name: "✕ Close" }).click();
    assert.equal(await privacy.count(), 0);
  } finally {
    await context.close();
  }
});
