// Saving a finished task's staged result: through the host's save dialog and
// /save inside the desktop host, as a browser download elsewhere. A result
// that was not saved but is still staged stays on offer for another try.
import { isEmbedded, openSaveDialog } from "./host";
import { detailOf } from "./replies";
import { flowFailure, send, ServiceUnavailable } from "./service";
import type { PageStore, SaveOffer } from "./state";

/** What one save attempt came to: the text to report, or whether the result can still be saved. */
interface SaveOutcome {
  saved?: string;
  retry: boolean;
}

// Once the service no longer holds the result, /save answers 400 and
// /download 404: nothing is left to save again.
const stillStaged = (res: Response) => res.status !== 400 && res.status !== 404;

/** Saves a staged result; gives the text to report, or nothing after showing why. */
export async function saveDownload(page: PageStore, downloadId: string, name: string): Promise<string | undefined> {
  return (await saveOnce(page, downloadId, name)).saved;
}

/**
 * Saves a result and reports it; when that does not happen but the service
 * still holds it, offers to save it again (another place on the host, the
 * download again in a browser) until it is saved or another task starts.
 */
export async function saveWithOffer(page: PageStore, offer: SaveOffer): Promise<void> {
  const generation = page.taskGeneration;
  const outcome = await saveOnce(page, offer.downloadId, offer.name);
  if (outcome.saved !== undefined) page.showStatus(offer.savedPrefix + outcome.saved, "success");
  if (generation !== page.taskGeneration) return;
  page.update({ saveOffer: outcome.saved === undefined && outcome.retry ? { ...offer, busy: false } : null });
}

/** The offer's button: the same result once more. */
export async function retrySave(page: PageStore): Promise<void> {
  const offer = page.state.saveOffer;
  if (!offer || offer.busy) return;
  page.update({ saveOffer: { ...offer, busy: true } });
  await saveWithOffer(page, offer);
}

/** A new task ends the offer to save an earlier result again, also one whose save is still under way. */
export function endSaveOffer(page: PageStore): void {
  page.taskGeneration += 1;
  page.update({ saveOffer: null });
}

function saveOnce(page: PageStore, downloadId: string, name: string): Promise<SaveOutcome> {
  return isEmbedded() ? saveThroughHost(page, downloadId, name) : saveThroughBrowser(page, downloadId, name);
}

async function saveThroughHost(page: PageStore, downloadId: string, name: string): Promise<SaveOutcome> {
  const dot = name.lastIndexOf(".");
  const extension = dot >= 0 ? name.slice(dot + 1) : "bin";
  try {
    const path = await openSaveDialog({ defaultPath: name, filters: [{ name: "File", extensions: [extension] }] });
    if (path === null) {
      page.showStatus("Save cancelled.", "info");
      return { retry: true };
    }
    const res = await send("/save", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ downloadId, path }),
    });
    if (!res.ok) {
      // The service's reason says itself that the save failed; a body that
      // cannot be read still is a failed save, not a failed dialog.
      const detail = await detailOf(res).catch(() => undefined);
      page.showStatus(detail ?? "Failed to save the file.", "error");
      return { retry: stillStaged(res) };
    }
    return { saved: path, retry: false };
  } catch (error) {
    page.showStatus(flowFailure(error, "Could not open the save dialog."), "error");
    return { retry: !(error instanceof ServiceUnavailable) };
  }
}

async function saveThroughBrowser(page: PageStore, downloadId: string, name: string): Promise<SaveOutcome> {
  try {
    const res = await send(`/download/${downloadId}`);
    if (!res.ok) {
      page.showStatus("Failed to download the file.", "error");
      return { retry: stillStaged(res) };
    }
    const bytes = await res.arrayBuffer();
    const address = URL.createObjectURL(new Blob([bytes]));
    const link = document.createElement("a");
    link.href = address;
    link.download = name;
    link.click();
    URL.revokeObjectURL(address);
    return { saved: name, retry: false };
  } catch (error) {
    page.showStatus(flowFailure(error, "Could not download the file."), "error");
    return { retry: !(error instanceof ServiceUnavailable) };
  }
}
