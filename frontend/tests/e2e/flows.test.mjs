// The page's task flows in a real browser against the real service, with the
// fake yt-dlp standing in for YouTube.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  SERVICE_ORIGIN,
  launchBrowser,
  makeAudioFile,
  newProfileDir,
  passStartScreens,
  screenshotPath,
  startService,
  startStaticServer,
} from "./harness.mjs";

// A 1 × 1 PNG for the thumbnail address that the fake info names.
const PIXEL = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAFhAJ/wlseKgAAAABJRU5ErkJggg==",
  "base64",
);

let site;
let service;
let work;
const cleanups = [];

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "korvella-e2e-files-"));
  site = await startStaticServer();
  service = await startService({ allowOrigins: [site.origin] });
});
after(async () => {
  for (const fn of cleanups.reverse()) await fn().catch(() => undefined);
  await service?.stop();
  await site?.close();
  if (work) await rm(work, { recursive: true, force: true });
});

/**
 * A fresh profile past the splash and the consent dialog; `hostSavePath`
 * installs a stand-in desktop bridge whose save dialog answers that path, or
 * the paths of a list one call after another (null: closed without a choice).
 */
async function openPage({ hostSavePath } = {}) {
  const dir = await newProfileDir();
  const context = await launchBrowser(dir);
  cleanups.push(
    () => context.close(),
    () => rm(dir, { recursive: true, force: true }),
  );
  await context.route("https://i.example/**", (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: PIXEL }),
  );
  const page = context.pages()[0] ?? (await context.newPage());
  if (process.env.E2E_DEBUG) {
    page.on("console", (m) => console.log(`console: ${m.text()}`));
    page.on("requestfailed", (r) => console.log(`failed: ${r.url()} ${r.failure()?.errorText}`));
  }
  if (hostSavePath !== undefined) {
    await page.addInitScript((savePath) => {
      window.__hostCalls = [];
      window.korvellaHost = Object.freeze({
        embedded: true,
        invoke: async (command, args) => {
          window.__hostCalls.push([command, args]);
          if (command !== "plugin:dialog|save") throw new Error(`refused: ${command}`);
          return Array.isArray(savePath) ? (savePath[window.__hostCalls.length - 1] ?? null) : savePath;
        },
      });
    }, hostSavePath);
  }
  await page.goto(`${site.origin}/`);
  await passStartScreens(page);
  return { context, page };
}

async function banner(page) {
  const status = page.getByRole("status");
  return { text: await status.textContent(), kind: (await status.getAttribute("class")).replace("banner banner-", "") };
}

async function waitForBanner(page, text) {
  await page.getByRole("status").filter({ hasText: text }).waitFor({ timeout: 30000 });
  return banner(page);
}

test("upload → convert → the MP3 arrives as a browser download", async () => {
  const input = await makeAudioFile(work, "tone.wav", 2);
  const { page } = await openPage();
  await page.setInputFiles("#file-input", input);
  assert.equal(await page.locator(".chooser-name").textContent(), "tone.wav");
  assert.match(await page.locator(".chooser-sub").textContent(), /^\d+\.\d KB$/);

  const downloading = page.waitForEvent("download", { timeout: 30000 });
  await page.getByRole("button", { name: "Convert to MP3 →" }).click();
  await page.getByRole("dialog", { name: "Korvella — Download Progress" }).waitFor();
  assert.match(await page.locator(".pd-main").textContent(), /^Converting\.\.\. \d+%$/);
  assert.equal(await page.locator(".pd-line").last().textContent(), "Converting audio with ffmpeg...");
  const download = await downloading;
  assert.equal(download.suggestedFilename(), "converted.mp3");
  const bytes = await readFile(await download.path());
  const id3 = bytes.subarray(0, 3).toString("latin1") === "ID3";
  const frameSync = bytes[0] === 0xff && (bytes[1] & 0xe0) === 0xe0;
  assert.ok(bytes.length > 1000 && (id3 || frameSync), `not an MP3: ${bytes.subarray(0, 4).toString("hex")}`);

  assert.deepEqual(await waitForBanner(page, "File saved to:"), {
    text: "File saved to: converted.mp3",
    kind: "success",
  });
  assert.equal(await page.getByRole("dialog").count(), 0);
  const convert = page.locator(".convert");
  assert.equal(await convert.textContent(), "Convert to MP3 →");
  assert.ok(await convert.isEnabled());
  assert.equal(await page.locator(".chooser-name").textContent(), "tone.wav", "the chosen file stays");
});

test("inside the host the result goes through the save dialog and /save to the chosen path", async () => {
  const input = await makeAudioFile(work, "host-tone.wav", 1);
  const target = path.join(work, "saved", "my-tone.wav");
  const { page } = await openPage({ hostSavePath: target });
  await page.selectOption("#format", "wav");
  assert.equal(await page.locator("#bitrate").count(), 0);
  await page.setInputFiles("#file-input", input);
  await page.getByRole("button", { name: "Convert to WAV →" }).click();

  assert.deepEqual(await waitForBanner(page, "File saved to:"), { text: `File saved to: ${target}`, kind: "success" });
  assert.deepEqual(await page.evaluate(() => window.__hostCalls), [
    [
      "plugin:dialog|save",
      { options: { defaultPath: "converted.wav", filters: [{ name: "File", extensions: ["wav"] }] } },
    ],
  ]);
  const bytes = await readFile(target);
  assert.equal(bytes.subarray(0, 4).toString("latin1"), "RIFF");
  assert.equal(bytes.subarray(8, 12).toString("latin1"), "WAVE");
});

for (const [name, firstAnswer, firstBanner] of [
  ["a save the service could not do", "blocker/inside/x.mp3", /^Failed to create destination directory\.$/],
  ["a save dialog closed without a choice", null, /^Save cancelled\.$/],
]) {
  test(`inside the host, after ${name} the same result can be saved in another place`, async () => {
    const input = await makeAudioFile(work, "again.wav", 1);
    // A file where the first answer wants a folder: the service cannot save there.
    await writeFile(path.join(work, "blocker"), "not a folder");
    const first = firstAnswer === null ? null : path.join(work, firstAnswer);
    const target = path.join(work, "again", "kept.mp3");
    const { page } = await openPage({ hostSavePath: [first, target] });
    await page.setInputFiles("#file-input", input);
    await page.getByRole("button", { name: "Convert to MP3 →" }).click();

    const again = page.getByRole("button", { name: "Choose another place to save" });
    await again.waitFor({ timeout: 30000 });
    const shown = await banner(page);
    assert.match(shown.text, firstBanner);
    assert.equal(shown.kind, firstAnswer === null ? "info" : "error");
    await again.click();
    assert.deepEqual(await waitForBanner(page, "File saved to:"), {
      text: `File saved to: ${target}`,
      kind: "success",
    });
    assert.equal(await again.count(), 0, "the offer ends once the result is saved");
    const bytes = await readFile(target);
    assert.ok(bytes.length > 1000, `saved ${bytes.length} bytes`);
    const calls = await page.evaluate(() => window.__hostCalls);
    assert.equal(calls.length, 2);
    assert.deepEqual(calls[1], calls[0], "the same proposal both times");
  });
}

test("YouTube look-up → resolutions → the MP4 arrives", async () => {
  const { page } = await openPage();
  await page.getByRole("button", { name: /YouTube URL/ }).click();
  await page.locator("#youtube-url").fill("  https://www.youtube.com/watch?v=okVideo0001  ");
  await page.getByRole("button", { name: "Look Up Video Info" }).click();

  assert.deepEqual(await waitForBanner(page, "Video information loaded"), {
    text: "Video information loaded successfully.",
    kind: "success",
  });
  assert.equal(await page.locator(".info-title").textContent(), "Fake Video okVideo0001");
  assert.equal(await page.locator(".info-channel").textContent(), "Channel: Fake Channel");
  assert.equal(await page.locator(".info-id").textContent(), "Video ID: okVideo0001");
  assert.equal(
    await page.getByAltText("YouTube video thumbnail").getAttribute("src"),
    "https://i.example/okVideo0001.jpg",
  );

  await page.getByRole("button", { name: "📺 Download as MP4" }).click();
  const select = page.getByRole("combobox", { name: "MP4 resolution" });
  await select.waitFor();
  const options = await select.locator("option").allTextContents();
  for (const height of ["1080p", "720p", "360p"]) {
    assert.ok(
      options.some((o) => o.startsWith(height)),
      `no ${height} in ${JSON.stringify(options)}`,
    );
  }
  const chosen = await select.locator("option", { hasText: /^720p/ }).first().getAttribute("value");
  await select.selectOption(chosen);
  await page.screenshot({ path: await screenshotPath("youtube-1200x800.png"), fullPage: true });

  const downloading = page.waitForEvent("download", { timeout: 30000 });
  await page.getByRole("button", { name: "Download MP4 ↓" }).click();
  await page.getByRole("dialog", { name: "Korvella — Download Progress" }).waitFor();
  assert.match(await page.locator(".pd-main").textContent(), /^Downloading\.\.\. \d+%$/);
  const download = await downloading;
  assert.equal(download.suggestedFilename(), "youtube-video.mp4");
  const bytes = await readFile(await download.path());
  assert.equal(bytes.subarray(4, 8).toString("latin1"), "ftyp");

  assert.deepEqual(await waitForBanner(page, "Video saved to:"), {
    text: "Video saved to: youtube-video.mp4",
    kind: "success",
  });
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Download MP4 ↓" }).isEnabled(), true);
});

test("YouTube audio: Cancel closes the window, aborts the task and nothing is saved", async () => {
  const { page } = await openPage();
  await page.getByRole("button", { name: /YouTube URL/ }).click();
  await page.locator("#youtube-url").fill("https://youtu.be/slowVideo01");
  const aborted = page.waitForResponse(
    (res) => /\/abort\/[0-9a-f-]{36}$/.test(res.url()) && res.request().method() === "POST",
  );
  let downloads = 0;
  page.on("download", () => downloads++);
  const polled = [];
  page.on("request", (req) => {
    const m = /\/progress\/([0-9a-f-]{36})$/.exec(req.url());
    if (m) polled.push(m[1]);
  });

  await page.getByRole("button", { name: "Convert to MP3 →" }).click();
  const dialog = page.getByRole("dialog", { name: "Korvella — Download Progress" });
  await dialog.waitFor();
  await dialog.getByText(/^Speed: /).waitFor({ timeout: 15000 });
  assert.match(await page.locator(".pd-main").textContent(), /^Downloading\.\.\. \d+%$/);
  assert.deepEqual(await banner(page), { text: "Converting your audio. This may take a minute...", kind: "info" });
  await page.screenshot({ path: await screenshotPath("progress-1200x800.png") });

  await dialog.getByRole("button", { name: "Cancel" }).click();
  const polledBeforeCancel = polled.length;
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(await banner(page), { text: "Download cancelled.", kind: "info" });
  await page.waitForFunction(() => document.querySelector(".convert")?.textContent === "Convert to MP3 →");
  assert.ok(await page.locator(".convert").isEnabled());

  // The abort went to the followed task; the page neither waits for it nor asks about the task again.
  const abort = await aborted;
  assert.deepEqual(await abort.json(), { aborted: true });
  assert.ok(polledBeforeCancel > 1 && new Set(polled).size === 1, `polled ${JSON.stringify(polled)}`);
  assert.ok(abort.url().endsWith(`/abort/${polled[0]}`), abort.url());
  await page.waitForTimeout(500);
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(await banner(page), { text: "Download cancelled.", kind: "info" });
  assert.equal(downloads, 0);
  assert.equal(polled.length, polledBeforeCancel, "no /progress request after Cancel");
});

test("failures show the service's own texts: a failed YouTube download and a refused address", async () => {
  const { page } = await openPage();
  await page.getByRole("button", { name: /YouTube URL/ }).click();
  await page.locator("#youtube-url").fill("https://youtu.be/failVideo01");
  await page.getByRole("button", { name: "Convert to MP3 →" }).click();
  assert.deepEqual(await waitForBanner(page, "Could not download audio"), {
    text: "Could not download audio from YouTube. The video may be unavailable or region-locked.",
    kind: "error",
  });
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.ok(await page.locator(".convert").isEnabled());

  await page.locator("#youtube-url").fill("https://example.org/not-a-video");
  await page.getByRole("button", { name: "Look Up Video Info" }).click();
  assert.deepEqual(await waitForBanner(page, "valid YouTube"), {
    text: "Please provide a valid YouTube video URL.",
    kind: "error",
  });
  assert.equal(await page.locator(".info").count(), 0);
});
