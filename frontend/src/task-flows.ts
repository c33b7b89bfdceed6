// The two flows that start a task, follow it and save its result: Convert
// (an uploaded file or a YouTube video's audio) and the MP4 download.
import { asObject, detailOf, textOf } from "./replies";
import { endSaveOffer, saveWithOffer } from "./saving";
import { flowFailure, send } from "./service";
import { progressWindow, type InputMode, type PageState, type PageStore, type TaskPhase } from "./state";
import { pollTask } from "./task-polling";

const CONNECT_FAILED = "Could not connect to the local service. Please restart the app.";
const BACKEND_FAILED = "Could not connect to the backend.";
const UNEXPECTED_REPLY = "Unexpected server response.";

interface TaskRequest {
  route: string;
  form: FormData;
  defaultFailure: string;
  phase: TaskPhase;
  saveName: string;
  savedPrefix: string;
}

/** What Convert sends and shows in each input mode. */
const CONVERSIONS: Record<InputMode, Omit<TaskRequest, "form" | "saveName"> & { saveStem: string; underWay: string }> =
  {
    youtube: {
      route: "/youtube/convert",
      defaultFailure: "YouTube conversion failed. Please try another video.",
      phase: "download",
      saveStem: "youtube-audio",
      savedPrefix: "Audio saved to: ",
      underWay: "Converting your audio. This may take a minute...",
    },
    upload: {
      route: "/convert",
      defaultFailure: "Conversion failed. Please try another file.",
      phase: "convert",
      saveStem: "converted",
      savedPrefix: "File saved to: ",
      underWay: "Converting your file. Please wait...",
    },
  };

/** The first field of the mode's form (the trimmed URL, or the chosen file), or why nothing is sent. */
function sourceField(state: PageState): { name: string; value: string | File } | { refusal: string } {
  if (state.inputMode === "youtube") {
    const url = state.youtubeUrl.trim();
    return url ? { name: "url", value: url } : { refusal: "Please enter a YouTube video URL first." };
  }
  if (!state.selectedFile) return { refusal: "Please choose an audio or video file first." };
  if (state.selectedFile.size === 0) return { refusal: "The selected file is empty." };
  return { name: "file", value: state.selectedFile };
}

export async function startConversion(page: PageStore): Promise<void> {
  if (page.state.isConverting) return;
  page.update({ statusMessage: "" });
  const { inputMode, outputFormat, mp3Bitrate } = page.state;
  const source = sourceField(page.state);
  if ("refusal" in source) {
    page.showStatus(source.refusal, "error");
    return;
  }
  const { saveStem, underWay, ...conversion } = CONVERSIONS[inputMode];
  const form = new FormData();
  form.append(source.name, source.value);
  form.append("format", outputFormat);
  // Sent whatever the format.
  form.append("bitrate", mp3Bitrate);

  page.update({ isConverting: true });
  page.showStatus(underWay, "info");
  try {
    await runTask(page, { ...conversion, form, saveName: `${saveStem}.${outputFormat}` });
  } catch (error) {
    page.update({ progressDialog: null });
    page.showStatus(flowFailure(error, CONNECT_FAILED), "error");
  } finally {
    page.update({ isConverting: false });
  }
}

export async function downloadVideo(page: PageStore): Promise<void> {
  if (page.state.isDownloadingVideo) return;
  page.update({ isDownloadingVideo: true });
  page.showStatus("Preparing video download...", "info");
  const form = new FormData();
  // Sent even when empty: the service's refusal is what the user sees.
  form.append("url", page.state.youtubeUrl.trim());
  form.append("format_id", page.state.selectedFormatId);
  try {
    await runTask(page, {
      route: "/youtube/download-video",
      form,
      defaultFailure: "Download failed.",
      phase: "download",
      saveName: "youtube-video.mp4",
      savedPrefix: "Video saved to: ",
    });
  } catch (error) {
    page.update({ progressDialog: null });
    page.showStatus(flowFailure(error, BACKEND_FAILED), "error");
  } finally {
    page.update({ isDownloadingVideo: false });
  }
}

/** Starts a task, follows it and saves its result; throws on connection failures. */
async function runTask(page: PageStore, request: TaskRequest): Promise<void> {
  endSaveOffer(page);
  const res = await send(request.route, { method: "POST", body: request.form });
  if (!res.ok) {
    // A refusal whose body is not JSON gets the flow's own message.
    page.showStatus((await detailOf(res)) ?? request.defaultFailure, "error");
    return;
  }
  const taskId = textOf(asObject(await res.json()).taskId);
  if (!taskId) {
    page.showStatus(UNEXPECTED_REPLY, "error");
    return;
  }
  page.cancelRequested = false;
  page.currentTaskId = taskId;
  page.update({ progressDialog: progressWindow(request.phase, 5) });

  const downloadId = await pollTask(page, taskId);
  if (downloadId === undefined) return;
  await saveWithOffer(page, { downloadId, name: request.saveName, savedPrefix: request.savedPrefix, busy: false });
}
