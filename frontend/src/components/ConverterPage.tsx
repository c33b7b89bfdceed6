import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Converter } from "../converter";
import { isEmbedded } from "../host";
import {
  BITRATE_OPTIONS,
  FEATURE_CARDS,
  FORMAT_OPTIONS,
  formatOptionText,
  formatSize,
  mp4OptionText,
  type Mp3Bitrate,
  type OutputFormat,
} from "../options";
import type { PageState, VideoInfo } from "../state";
import { SHOWN_VERSION } from "../version";
import { ConsentDialog, ProgressDialog, SplashScreen } from "./dialogs";
import { PrivacyDialog, TermsDialog } from "./legal";

export function ConverterPage({ converter }: { converter?: Converter }) {
  const [page] = useState(() => converter ?? new Converter());
  const [, setVersion] = useState(0);
  const s = page.state;

  // Subscribe before the start-up effect below can change anything.
  useEffect(() => page.subscribe(() => setVersion((v) => v + 1)), [page]);
  useEffect(() => {
    const stopSplash = page.startSplash();
    page.checkConsent();
    return stopSplash;
  }, [page]);
  // In the same commit as the splash's removal, so scrolling is never locked without it.
  useLayoutEffect(() => {
    document.body.style.overflow = s.showSplash ? "hidden" : "";
  }, [s.showSplash]);

  return (
    <main class="page">
      {s.showSplash && <SplashScreen percent={s.splashPercent} />}
      {s.showConsent && <ConsentDialog onAgree={() => page.acceptConsent()} onDecline={() => page.declineConsent()} />}

      <header class="topbar">
        <span class="brand">
          Korv<span class="accent">ella</span>
        </span>
        <span class="subtitle">{`YouTube Korvella ${SHOWN_VERSION}`}</span>
      </header>

      <section class="intro">
        <h1>
          Convert <span class="accent">Audio &amp; Video</span> Files Locally
        </h1>
        <p>Paste a YouTube link or pick a local file. No servers — everything runs on this machine.</p>

        <div class="card">
          <ModeTabs page={page} s={s} />
          <div class="panel">
            {s.inputMode === "upload" ? <UploadPanel page={page} s={s} /> : <YoutubePanel page={page} s={s} />}
          </div>

          <div class="field field-format">
            <label class="label" for="format">
              Output format
            </label>
            <select
              id="format"
              class="select"
              value={s.outputFormat}
              disabled={s.isConverting}
              onChange={(e) => page.setOutputFormat(e.currentTarget.value as OutputFormat)}
            >
              {FORMAT_OPTIONS.map((o) => (
                <option key={o.value} value={o.value}>
                  {formatOptionText(o)}
                </option>
              ))}
            </select>
          </div>

          {s.outputFormat === "mp3" && (
            <div class="field field-bitrate">
              <label class="label" for="bitrate">
                MP3 audio quality
              </label>
              <select
                id="bitrate"
                class="select"
                value={s.mp3Bitrate}
                disabled={s.isConverting}
                onChange={(e) => page.setMp3Bitrate(e.currentTarget.value as Mp3Bitrate)}
              >
                {BITRATE_OPTIONS.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.text}
                  </option>
                ))}
              </select>
              <p class="hint">
                Higher bitrates usually create larger files. They cannot restore audio quality already lost in the
                original file.
              </p>
            </div>
          )}

          <button
            type="button"
            class="btn convert"
            disabled={s.isConverting}
            onClick={() => void page.startConversion()}
          >
            {s.isConverting ? "Converting..." : `Convert to ${s.outputFormat.toUpperCase()} →`}
          </button>

          {s.progressDialog && <ProgressDialog state={s.progressDialog} onCancel={() => page.cancelTask()} />}

          {s.statusMessage !== "" && (
            <div class={`banner banner-${s.statusKind}`} role="status" aria-live="polite">
              {s.statusMessage}
            </div>
          )}

          {s.saveOffer && (
            <button
              type="button"
              class="btn save-again"
              disabled={s.saveOffer.busy}
              onClick={() => void page.retrySave()}
            >
              {isEmbedded() ? "Choose another place to save" : "Download the file again"}
            </button>
          )}

          <p class="note">
            Development version. Files are processed by your local conversion service. Do not upload sensitive or
            confidential material.
          </p>
        </div>
      </section>

      <section class="features">
        {FEATURE_CARDS.map((card) => (
          <div class="feature" key={card.title}>
            <div class="feature-icon" aria-hidden="true">
              {card.icon}
            </div>
            <h2>{card.title}</h2>
            <p>{card.description}</p>
          </div>
        ))}
      </section>

      <footer class="footer">
        <div class="footer-row">
          <button type="button" class="link" onClick={() => page.setShowTerms(true)}>
            Terms of Use
          </button>
          <span class="sep">|</span>
          <button type="button" class="link" onClick={() => page.setShowPrivacy(true)}>
            Privacy Policy
          </button>
        </div>
      </footer>

      {s.showTerms && <TermsDialog onClose={() => page.setShowTerms(false)} />}
      {s.showPrivacy && <PrivacyDialog onClose={() => page.setShowPrivacy(false)} />}
    </main>
  );
}

interface PartProps {
  page: Converter;
  s: PageState;
}

function ModeTabs({ page, s }: PartProps) {
  const tab = (mode: "youtube" | "upload", glyph: string, title: string, caption: string) => (
    <button
      type="button"
      class={`tab${s.inputMode === mode ? " tab-on" : ""}`}
      aria-pressed={s.inputMode === mode}
      disabled={s.isConverting}
      onClick={() => page.setInputMode(mode)}
    >
      <span class="tab-glyph" aria-hidden="true">
        {glyph}
      </span>
      <span class="tab-title">{title}</span>
      <span class="tab-caption">{caption}</span>
    </button>
  );
  return (
    <div class="tabs">
      {tab("youtube", "▶", "YouTube URL", "Convert from link")}
      {tab("upload", "↑", "Upload File", "Select a file")}
    </div>
  );
}

function UploadPanel({ page, s }: PartProps) {
  const input = useRef<HTMLInputElement>(null);
  const file = s.selectedFile;
  return (
    <div>
      <label class="label" for="file-input">
        Choose an audio or video file
      </label>
      <button type="button" class="chooser" disabled={s.isConverting} onClick={() => input.current?.click()}>
        <span class="chooser-glyph" aria-hidden="true">
          ↑
        </span>
        <span class="chooser-name">{file ? file.name : "Click to choose a file"}</span>
        <span class="chooser-sub">{file ? formatSize(file.size) : "Audio or video files · Maximum 100 MB"}</span>
      </button>
      <input
        ref={input}
        id="file-input"
        type="file"
        accept="audio/*,video/*"
        hidden
        disabled={s.isConverting}
        onChange={(e) => page.selectFile(e.currentTarget.files?.[0] ?? null)}
      />
      {file && (
        <button
          type="button"
          class="remove"
          disabled={s.isConverting}
          onClick={() => {
            page.selectFile(null);
            // Let the same file be chosen again.
            if (input.current) input.current.value = "";
          }}
        >
          Remove selected file
        </button>
      )}
    </div>
  );
}

function YoutubePanel({ page, s }: PartProps) {
  return (
    <div class="yt-box">
      <label class="label" for="youtube-url">
        YouTube video URL
      </label>
      <input
        id="youtube-url"
        class="url"
        type="url"
        placeholder="https://www.youtube.com/watch?v=..."
        value={s.youtubeUrl}
        onInput={(e) => page.setYoutubeUrl(e.currentTarget.value)}
      />
      <button
        type="button"
        class="btn lookup"
        disabled={s.isLookingUp || s.youtubeUrl.trim() === ""}
        onClick={() => void page.lookUpVideo()}
      >
        {s.isLookingUp ? "Looking up video..." : "Look Up Video Info"}
      </button>

      {s.videoInfo && (
        <>
          <InfoCard info={s.videoInfo} />
          <div class="mp4">
            <button
              type="button"
              class="btn mp4-load"
              disabled={s.isLoadingFormats}
              onClick={() => void page.loadVideoFormats()}
            >
              {s.isLoadingFormats ? "Loading resolutions..." : "📺 Download as MP4"}
            </button>
            {s.videoFormats.length > 0 && (
              <>
                <select
                  class="select mp4-select"
                  aria-label="MP4 resolution"
                  value={s.selectedFormatId}
                  onChange={(e) => page.setSelectedFormatId(e.currentTarget.value)}
                >
                  {s.videoFormats.map((f, i) => (
                    <option key={`${i}:${f.format_id}`} value={f.format_id}>
                      {mp4OptionText(f)}
                    </option>
                  ))}
                </select>
                <button
                  type="button"
                  class="btn mp4-download"
                  disabled={s.isDownloadingVideo}
                  onClick={() => void page.downloadVideo()}
                >
                  {s.isDownloadingVideo ? "Downloading..." : "Download MP4 ↓"}
                </button>
              </>
            )}
          </div>
        </>
      )}

      <p class="hint yt-hint">Only convert videos you own or have the right to download.</p>
    </div>
  );
}

function InfoCard({ info }: { info: VideoInfo }) {
  const thumbnail = typeof info.thumbnail === "string" ? info.thumbnail : "";
  return (
    <div class="info">
      {thumbnail !== "" && <Thumbnail key={thumbnail} src={thumbnail} />}
      <div class="info-text">
        <div class="info-title">{String(info.title ?? "")}</div>
        <div class="info-channel">{`Channel: ${info.channelTitle ?? ""}`}</div>
        <div class="info-id">{`Video ID: ${info.videoId ?? ""}`}</div>
      </div>
    </div>
  );
}

function Thumbnail({ src }: { src: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return (
    <img
      class="thumb"
      src={src}
      alt="YouTube video thumbnail"
      referrerpolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}
