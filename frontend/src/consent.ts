// The first-run consent: asked at every start until it has been stored.
import { CONSENT_DECLINE_URL } from "./settings";
import type { PageStore } from "./state";

export const CONSENT_KEY = "korvella-consent";

/** What consent needs of the browser window; tests give their own. */
export interface ConsentDeps {
  navigate(url: string): void;
  storage(): Storage | undefined;
}

export const browserConsentDeps: ConsentDeps = {
  navigate: (url) => window.location.assign(url),
  storage: () => window.localStorage,
};

export function checkConsent(page: PageStore, deps: ConsentDeps): void {
  let stored: string | null = null;
  try {
    stored = deps.storage()?.getItem(CONSENT_KEY) ?? null;
  } catch {
    // Storage switched off: ask, as on a first start.
  }
  if (!stored) page.update({ showConsent: true });
}

export function acceptConsent(page: PageStore, deps: ConsentDeps): void {
  try {
    deps.storage()?.setItem(CONSENT_KEY, "accepted");
  } catch {
    // Not stored: the dialog asks again at the next start.
  }
  page.update({ showConsent: false });
}

export function declineConsent(deps: ConsentDeps): void {
  deps.navigate(CONSENT_DECLINE_URL);
}
