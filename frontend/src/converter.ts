// What ConverterPage's controls and dialogs call: the page's state with the
// effect of each control, and the flows, splash and consent of the modules
// beside this one.
import { acceptConsent, browserConsentDeps, checkConsent, declineConsent, type ConsentDeps } from "./consent";
import { loadVideoFormats, lookUpVideo } from "./lookups";
import type { Mp3Bitrate, OutputFormat } from "./options";
import { retrySave, saveDownload } from "./saving";
import { startSplash } from "./splash";
import { PageStore, type InputMode } from "./state";
import { downloadVideo, startConversion } from "./task-flows";
import { cancelTask, pollTask } from "./task-polling";

export class Converter extends PageStore {
  constructor(private readonly deps: ConsentDeps = browserConsentDeps) {
    super();
  }

  // ---- controls ----

  selectFile(file: File | null): void {
    this.update({ selectedFile: file, statusMessage: "" });
  }

  setInputMode(inputMode: InputMode): void {
    this.update({ inputMode, statusMessage: "" });
  }

  setYoutubeUrl(youtubeUrl: string): void {
    this.update({ youtubeUrl });
  }

  setOutputFormat(outputFormat: OutputFormat): void {
    this.update({ outputFormat, statusMessage: "" });
  }

  setMp3Bitrate(mp3Bitrate: Mp3Bitrate): void {
    this.update({ mp3Bitrate, statusMessage: "" });
  }

  setSelectedFormatId(selectedFormatId: string): void {
    this.update({ selectedFormatId });
  }

  setShowTerms(showTerms: boolean): void {
    this.update({ showTerms });
  }

  setShowPrivacy(showPrivacy: boolean): void {
    this.update({ showPrivacy });
  }

  // ---- flows ----

  startConversion(): Promise<void> {
    return startConversion(this);
  }

  downloadVideo(): Promise<void> {
    return downloadVideo(this);
  }

  lookUpVideo(): Promise<void> {
    return lookUpVideo(this);
  }

  loadVideoFormats(): Promise<void> {
    return loadVideoFormats(this);
  }

  pollTask(taskId: string): Promise<string | undefined> {
    return pollTask(this, taskId);
  }

  cancelTask(): void {
    cancelTask(this);
  }

  saveDownload(downloadId: string, name: string): Promise<string | undefined> {
    return saveDownload(this, downloadId, name);
  }

  retrySave(): Promise<void> {
    return retrySave(this);
  }

  // ---- splash and consent ----

  startSplash(): () => void {
    return startSplash(this);
  }

  checkConsent(): void {
    checkConsent(this, this.deps);
  }

  acceptConsent(): void {
    acceptConsent(this, this.deps);
  }

  declineConsent(): void {
    declineConsent(this.deps);
  }
}
