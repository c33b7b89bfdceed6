// The start-up screen's count to 100 % and its removal.
import type { PageStore } from "./state";

export const SPLASH_TICK = 50;
export const SPLASH_DURATION = 5000;
export const SPLASH_HIDE_DELAY = 400;

/** Counts the splash to 100 % over SPLASH_DURATION, then removes it; gives a stop function. */
export function startSplash(page: PageStore): () => void {
  const start = Date.now();
  let hideTimer: ReturnType<typeof setTimeout> | undefined;
  const tick = setInterval(() => {
    const percent = Math.min(100, Math.round(((Date.now() - start) * 100) / SPLASH_DURATION));
    if (percent !== page.state.splashPercent) page.update({ splashPercent: percent });
    if (percent >= 100) {
      clearInterval(tick);
      hideTimer = setTimeout(() => page.update({ showSplash: false }), SPLASH_HIDE_DELAY);
    }
  }, SPLASH_TICK);
  return () => {
    clearInterval(tick);
    clearTimeout(hideTimer);
  };
}
