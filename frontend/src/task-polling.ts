// Following a started task in the progress window until it ends, and Cancel.
import { asObject, optionalText, phaseOf, textOf } from "./replies";
import { send } from "./service";
import { progressWindow, type PageStore } from "./state";

export const PROGRESS_POLL_INTERVAL = 300;
export const DONE_PAUSE = 900;

const TASK_FAILED = "Task failed.";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Follows a task until it ends: one request at a time, the next one
 * PROGRESS_POLL_INTERVAL after the previous reply was handled. Gives the
 * download id of a finished task, or nothing.
 */
export async function pollTask(page: PageStore, taskId: string): Promise<string | undefined> {
  for (;;) {
    if (page.cancelRequested) return undefined;
    const res = await send(`/progress/${taskId}`);
    const reply = asObject(await res.json());
    // Cancel pressed while the request was under way: the reply is stale.
    if (page.cancelRequested) return undefined;

    if (!res.ok) {
      page.update({ progressDialog: null });
      page.showStatus(textOf(reply.detail) ?? TASK_FAILED, "error");
      return undefined;
    }
    if (reply.status === "done") {
      page.update({ progressDialog: progressWindow(phaseOf(reply.phase), 100) });
      await sleep(DONE_PAUSE);
      if (page.cancelRequested) return undefined;
      page.update({ progressDialog: null });
      const id = reply.downloadId;
      return id === undefined || id === null ? undefined : String(id);
    }
    if (reply.status === "error") {
      page.update({ progressDialog: null });
      page.showStatus(textOf(reply.error) ?? TASK_FAILED, "error");
      return undefined;
    }
    // A fresh task reports 0 % after the window opened at 5 %: the bar never
    // runs backwards while one task is followed.
    const reported = typeof reply.progress === "number" ? reply.progress : 0;
    page.update({
      progressDialog: {
        phase: phaseOf(reply.phase),
        progress: Math.max(reported, page.state.progressDialog?.progress ?? 0),
        speed: optionalText(reply.speed),
        downloaded: optionalText(reply.downloaded),
        total: optionalText(reply.total),
        eta: optionalText(reply.eta),
      },
    });
    await sleep(PROGRESS_POLL_INTERVAL);
  }
}

export function cancelTask(page: PageStore): void {
  page.cancelRequested = true;
  const id = page.currentTaskId;
  page.currentTaskId = null;
  page.update({ progressDialog: null });
  if (!id) return;
  page.showStatus("Download cancelled.", "info");
  // The page neither waits for the abort nor asks about the task again.
  send(`/abort/${id}`, { method: "POST" }).catch(() => undefined);
}
