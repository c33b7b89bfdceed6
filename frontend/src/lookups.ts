// The two questions about the video in the URL field, answered at once by
// the service: its information card, and its MP4 resolutions.
import type { VideoFormat } from "./options";
import { asObject, textOf } from "./replies";
import { send } from "./service";
import type { PageState, PageStore, VideoInfo } from "./state";

interface VideoQuery {
  route: string;
  emptyUrlMessage: string;
  busyFlag: "isLookingUp" | "isLoadingFormats";
  /** What the question empties when it is asked. */
  cleared: Partial<PageState>;
  defaultFailure: string;
  /** Takes an OK reply's body into the page. */
  take(page: PageStore, body: unknown): void;
}

function failureMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

async function askAboutVideo(page: PageStore, query: VideoQuery): Promise<void> {
  const url = page.state.youtubeUrl.trim();
  if (!url) {
    page.showStatus(query.emptyUrlMessage, "error");
    return;
  }
  page.update({ [query.busyFlag]: true, ...query.cleared });
  try {
    const res = await send(`${query.route}?url=${encodeURIComponent(url)}`);
    const body: unknown = await res.json();
    if (!res.ok) throw new Error(textOf(asObject(body).detail) ?? query.defaultFailure);
    query.take(page, body);
  } catch (error) {
    // The service's reason, the default, or the engine's own words for a failed request.
    page.showStatus(failureMessage(error), "error");
  } finally {
    page.update({ [query.busyFlag]: false });
  }
}

export function lookUpVideo(page: PageStore): Promise<void> {
  return askAboutVideo(page, {
    route: "/youtube/info",
    emptyUrlMessage: "Please enter a YouTube video URL.",
    busyFlag: "isLookingUp",
    // A later video never shows the resolutions of an earlier one.
    cleared: { videoInfo: null, videoFormats: [], statusMessage: "" },
    defaultFailure: "Could not retrieve YouTube video information.",
    take(page, body) {
      page.update({ videoInfo: body !== null && typeof body === "object" ? (body as VideoInfo) : null });
      page.showStatus("Video information loaded successfully.", "success");
    },
  });
}

export function loadVideoFormats(page: PageStore): Promise<void> {
  return askAboutVideo(page, {
    route: "/youtube/formats",
    emptyUrlMessage: "Please enter a YouTube URL first.",
    busyFlag: "isLoadingFormats",
    // The banner stays: it still reports the lookup.
    cleared: { videoFormats: [] },
    defaultFailure: "Could not fetch formats.",
    take(page, body) {
      const { formats } = asObject(body);
      const list = Array.isArray(formats) ? (formats as VideoFormat[]) : [];
      page.update(
        list.length > 0 ? { videoFormats: list, selectedFormatId: String(list[0].format_id) } : { videoFormats: list },
      );
    },
  });
}
