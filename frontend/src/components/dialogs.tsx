import type { ComponentChildren } from "preact";
import type { ProgressDialogState } from "../state";
import { SHOWN_VERSION } from "../version";

const BAR_HEIGHTS = [0.9, 0.55, 1, 0.7, 0.85, 0.6, 0.95];

export function SplashScreen({ percent }: { percent: number }) {
  const done = percent >= 100;
  return (
    <div class={`splash${done ? " splash-out" : ""}`} aria-busy={!done}>
      <div class="spl-halo" />
      <div class="spl-floor" />
      <svg class="spl-note" width="88" height="88" viewBox="0 0 24 24" aria-hidden="true">
        <path d="M12 3v10.55A4 4 0 1 0 14 17V7h4V3h-6z" />
      </svg>
      <div class="spl-title">YouTube Korvella</div>
      <div class="spl-version">{SHOWN_VERSION}</div>
      <div class="spl-bars" aria-hidden="true">
        {BAR_HEIGHTS.map((h, i) => (
          <span key={i} style={{ height: `${Math.round(46 * h * 10) / 10}px`, animationDelay: `${(13 * i) / 100}s` }} />
        ))}
      </div>
      <div class="spl-progress">
        <div class="spl-track">
          <div class="spl-fill" style={{ width: `${percent}%` }} />
        </div>
        <div class="spl-row">
          <span>{done ? "Launching..." : "Loading... please wait"}</span>
          <b>{`${percent}%`}</b>
        </div>
      </div>
    </div>
  );
}

export function ConsentDialog({ onAgree, onDecline }: { onAgree: () => void; onDecline: () => void }) {
  // No close button and no backdrop click: agreeing or leaving are the only ways out.
  return (
    <div class="backdrop">
      <div class="panel-consent" role="dialog" aria-modal="true" aria-labelledby="consent-title">
        <h2 id="consent-title" class="dlg-title">
          Terms of Use &amp; <span class="accent">Disclaimer</span>
        </h2>
        <div class="consent-text">
          <p>
            By using Korvella, you agree to the following terms. If you do not accept these terms, please close this
            page immediately.
          </p>
          <p>
            <strong>Copyright:</strong> Korvella is not responsible for the copyright of any content you process. You
            must own the rights or have obtained explicit permission from the copyright holder before downloading or
            converting any audio or video.
          </p>
          <p>
            <strong>Educational Use:</strong> This tool is provided for personal, educational, and non-commercial
            purposes only.
          </p>
          <p>
            <strong>Immediate Deletion:</strong> Any downloaded or converted files must be deleted from your device
            immediately after reviewing them. Redistribution or public sharing of converted content is strictly
            prohibited.
          </p>
          <p>
            <strong>No Warranty:</strong> This service is provided "as-is" without any warranties. We are not liable for
            any damages arising from the use of this tool.
          </p>
        </div>
        <div class="consent-buttons">
          <button type="button" class="btn decline" onClick={onDecline}>
            I Do Not Agree
          </button>
          <button type="button" class="btn agree" onClick={onAgree}>
            I Agree — Continue
          </button>
        </div>
      </div>
    </div>
  );
}

export function ProgressDialog({ state, onCancel }: { state: ProgressDialogState; onCancel: () => void }) {
  const converting = state.phase === "convert";
  const width = Math.max(0, Math.min(100, state.progress));
  // Clicks on the backdrop do nothing: Cancel is the only control.
  return (
    <div class="pd-backdrop">
      <div class="pd-window" role="dialog" aria-modal="true" aria-labelledby="pd-title">
        <div class="pd-title" id="pd-title">
          Korvella — Download Progress
        </div>
        <div class="pd-body">
          <div
            class="pd-bar"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={width}
            aria-labelledby="pd-title"
          >
            <div class="pd-fill" style={{ width: `${width}%` }} />
          </div>
          <div class="pd-main">{`${converting ? "Converting..." : "Downloading..."} ${state.progress}%`}</div>
          {!converting && state.speed !== "" && <div class="pd-line pd-gap4">{`Speed: ${state.speed}`}</div>}
          {!converting && state.downloaded !== "" && (
            <div class="pd-line pd-gap2">{`Downloaded: ${state.downloaded}${state.total !== "" ? ` / ${state.total}` : ""}`}</div>
          )}
          {state.eta !== "" && <div class="pd-line pd-gap2">{`Time left: ${state.eta} sec`}</div>}
          {converting && <div class="pd-line pd-gap4">Converting audio with ffmpeg...</div>}
          <div class="pd-actions">
            <button type="button" class="pd-cancel" onClick={onCancel}>
              Cancel
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

/** The shared frame of the two documents: a click on the backdrop closes, one inside the panel does not. */
export function DocumentDialog({
  title,
  labelId,
  onClose,
  children,
}: {
  title: ComponentChildren;
  labelId: string;
  onClose: () => void;
  children: ComponentChildren;
}) {
  return (
    <div
      class="backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="panel-doc" role="dialog" aria-modal="true" aria-labelledby={labelId}>
        <div class="doc-head">
          <h2 id={labelId} class="dlg-title">
            {title}
          </h2>
          <button type="button" class="doc-close" onClick={onClose}>
            ✕ Close
          </button>
        </div>
        <div class="doc-body">{children}</div>
      </div>
    </div>
  );
}
