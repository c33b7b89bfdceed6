import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import { Converter } from "../../src/converter";
import { DONE_PAUSE, PROGRESS_POLL_INTERVAL } from "../../src/task-polling";
import { deferred, fakeService, json, text } from "./helpers";

const TASK = "0b6f8f4e-1c1a-4a55-9d3e-2f7f4f0c9a11";
const running = (progress: number, extra: Record<string, unknown> = {}) =>
  json({
    progress,
    status: "running",
    phase: "download",
    speed: null,
    downloaded: null,
    total: null,
    eta: null,
    ...extra,
  });

function followed(converter = new Converter()) {
  converter.cancelRequested = false;
  converter.currentTaskId = TASK;
  converter.state = {
    ...converter.state,
    progressDialog: { phase: "download", progress: 5, speed: "", downloaded: "", total: "", eta: "" },
  };
  return converter;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("pollTask", () => {
  it("asks one request at a time, the next one 300 ms after a reply, and mirrors the report", async () => {
    const replies = [
      running(10, { speed: "1.0MiB/s", downloaded: "1.0MiB", total: "9.0MiB", eta: "8" }),
      running(40, { phase: "convert", eta: 3 }),
      json({ progress: 100, status: "done", phase: "convert", downloadId: "dl-1" }),
    ];
    const { calls } = fakeService(() => replies.shift()!);
    const page = followed();
    const result = page.pollTask(TASK);

    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c.path)).toEqual([`/progress/${TASK}`]);
    expect(page.state.progressDialog).toEqual({
      phase: "download",
      progress: 10,
      speed: "1.0MiB/s",
      downloaded: "1.0MiB",
      total: "9.0MiB",
      eta: "8",
    });

    await vi.advanceTimersByTimeAsync(PROGRESS_POLL_INTERVAL - 1);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    expect(page.state.progressDialog).toEqual({
      phase: "convert",
      progress: 40,
      speed: "",
      downloaded: "",
      total: "",
      eta: "3",
    });

    await vi.advanceTimersByTimeAsync(PROGRESS_POLL_INTERVAL);
    expect(calls).toHaveLength(3);
    // Held at 100 % for the pause, in the reply's phase, before the id is given.
    expect(page.state.progressDialog).toEqual({
      phase: "convert",
      progress: 100,
      speed: "",
      downloaded: "",
      total: "",
      eta: "",
    });
    let settled = false;
    void result.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(DONE_PAUSE - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toBe("dl-1");
    expect(page.state.progressDialog).toBeNull();
    expect(calls).toHaveLength(3);
  });

  it("a slow reply delays the next request instead of piling them up", async () => {
    const slow = deferred<Response>();
    const replies: (Response | Promise<Response>)[] = [slow.promise, json({ status: "done", downloadId: "x" })];
    const { calls } = fakeService(() => replies.shift()!);
    const page = followed();
    const result = page.pollTask(TASK);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(1);
    slow.resolve(running(50));
    await vi.advanceTimersByTimeAsync(PROGRESS_POLL_INTERVAL);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(DONE_PAUSE);
    await expect(result).resolves.toBe("x");
  });

  it("running without fields shows phase download, no progress beyond the shown 5 % and empty texts", async () => {
    const replies = [json({ status: "running" }), json({ status: "error" })];
    fakeService(() => replies.shift()!);
    const page = followed();
    const result = page.pollTask(TASK);
    await vi.advanceTimersByTimeAsync(0);
    expect(page.state.progressDialog).toEqual({
      phase: "download",
      progress: 5,
      speed: "",
      downloaded: "",
      total: "",
      eta: "",
    });
    await vi.advanceTimersByTimeAsync(PROGRESS_POLL_INTERVAL);
    await expect(result).resolves.toBeUndefined();
  });

  it("the shown progress never runs backwards while one task is followed", async () => {
    // A fresh task reports 0 % after the window opened at 5 %; later reports may dip too.
    const reported = [0, 30, 20, 45, 45, 10, 60];
    const replies = reported.map((n) => running(n, { phase: n >= 45 ? "convert" : "download" }));
    replies.push(json({ status: "error", error: "stop" }));
    fakeService(() => replies.shift()!);
    const page = followed();
    const shown: number[] = [];
    page.subscribe(() => {
      const progress = page.state.progressDialog?.progress;
      if (progress !== undefined && progress !== shown.at(-1)) shown.push(progress);
    });
    const result = page.pollTask(TASK);
    await vi.advanceTimersByTimeAsync(PROGRESS_POLL_INTERVAL * (reported.length + 1));
    await expect(result).resolves.toBeUndefined();
    expect(shown).toEqual([5, 30, 45, 60]);
  });

  it("done in phase download without a download id gives nothing", async () => {
    fakeService(() => json({ status: "done", progress: 100, downloadId: null }));
    const page = followed();
    const result = page.pollTask(TASK);
    await vi.advanceTimersByTimeAsync(0);
    expect(page.state.progressDialog?.phase).toBe("download");
    await vi.advanceTimersByTimeAsync(DONE_PAUSE);
    await expect(result).resolves.toBeUndefined();
    expect(page.state.progressDialog).toBeNull();
  });

  it.each([
    ["an error with its text", json({ status: "error", error: "Conversion failed." }), "Conversion failed."],
    ["an error without text", json({ status: "error", error: null }), "Task failed."],
    ["an error with an empty text", json({ status: "error", error: "" }), "Task failed."],
    ["a 404 with detail", json({ detail: "Task not found or expired." }, 404), "Task not found or expired."],
    ["a 404 without detail", json({}, 404), "Task failed."],
    ["a 500 whose status says running", json({ status: "running", progress: 9 }, 500), "Task failed."],
  ])("%s closes the window and shows the failure", async (_name, reply, message) => {
    const { calls } = fakeService(() => reply);
    const page = followed();
    const result = page.pollTask(TASK);
    await vi.advanceTimersByTimeAsync(0);
    await expect(result).resolves.toBeUndefined();
    expect(page.state.progressDialog).toBeNull();
    expect([page.state.statusMessage, page.state.statusKind]).toEqual([message, "error"]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(1);
  });

  it("a body that is not JSON is thrown to the flow", async () => {
    fakeService(() => text("<html>proxy error</html>"));
    const page = followed();
    const result = page.pollTask(TASK);
    result.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    await expect(result).rejects.toThrow();
  });

  it.each(["running", "error", "done"])(
    "Cancel while a request is under way drops the late %s reply",
    async (status) => {
      const pending = deferred<Response>();
      const { calls } = fakeService((call) =>
        call.path.startsWith("/abort/") ? json({ aborted: true }) : pending.promise,
      );
      const page = followed();
      const result = page.pollTask(TASK);
      await vi.advanceTimersByTimeAsync(0);
      page.cancelTask();
      pending.resolve(json({ status, progress: status === "done" ? 100 : 30, error: "boom", downloadId: "dl" }));
      await vi.advanceTimersByTimeAsync(DONE_PAUSE + PROGRESS_POLL_INTERVAL);
      await expect(result).resolves.toBeUndefined();
      expect(page.state.progressDialog).toBeNull();
      expect([page.state.statusMessage, page.state.statusKind]).toEqual(["Download cancelled.", "info"]);
      expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual([`GET /progress/${TASK}`, `POST /abort/${TASK}`]);
    },
  );

  it("Cancel during the pause at 100 % gives nothing and keeps the cancel message", async () => {
    const { calls } = fakeService((call) =>
      call.path.startsWith("/abort/")
        ? json({ aborted: true })
        : json({ status: "done", progress: 100, downloadId: "dl" }),
    );
    const page = followed();
    const result = page.pollTask(TASK);
    await vi.advanceTimersByTimeAsync(DONE_PAUSE / 2);
    expect(page.state.progressDialog?.progress).toBe(100);
    page.cancelTask();
    expect(page.state.progressDialog).toBeNull();
    await vi.advanceTimersByTimeAsync(DONE_PAUSE);
    await expect(result).resolves.toBeUndefined();
    expect(page.state.progressDialog).toBeNull();
    expect(page.state.statusMessage).toBe("Download cancelled.");
    expect(calls).toHaveLength(2);
  });

  it("Cancel during the pause between two requests sends no further /progress", async () => {
    const { calls } = fakeService((call) => (call.path.startsWith("/abort/") ? json({ aborted: true }) : running(20)));
    const page = followed();
    const result = page.pollTask(TASK);
    await vi.advanceTimersByTimeAsync(100);
    page.cancelTask();
    await vi.advanceTimersByTimeAsync(PROGRESS_POLL_INTERVAL * 3);
    await expect(result).resolves.toBeUndefined();
    expect(calls.filter((c) => c.path.startsWith("/progress/"))).toHaveLength(1);
  });
});

describe("cancelTask", () => {
  it("without a followed task closes the window and sends nothing", () => {
    const { calls } = fakeService(() => json({}));
    const page = followed();
    page.currentTaskId = null;
    page.cancelTask();
    expect(page.cancelRequested).toBe(true);
    expect(page.state.progressDialog).toBeNull();
    expect(page.state.statusMessage).toBe("");
    expect(calls).toHaveLength(0);
  });

  it("ignores a failing abort request", async () => {
    fakeService(() => new TypeError("Failed to fetch"));
    const page = followed();
    page.cancelTask();
    await vi.advanceTimersByTimeAsync(0);
    expect(page.currentTaskId).toBeNull();
    expect(page.state.statusMessage).toBe("Download cancelled.");
  });
});
