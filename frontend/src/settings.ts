// The page's fixed addresses: the program reads no configuration at run time.

/** The local media service: the desktop process runs it beside the window, korvella-service without one. */
export const SERVICE_BASE_URL = "http://127.0.0.1:18080";

/**
 * Where "I Do Not Agree" sends the window: a search engine's home page. The desktop build reads this line: its window
 * shows no other address outside the app.
 */
export const CONSENT_DECLINE_URL = "https://duckduckgo.com/";
