import { renderToString } from "preact-render-to-string";
import { ConverterPage } from "./components/ConverterPage";

/** The page in its initial state, written into index.html when the page is built. */
export function render(): string {
  return renderToString(<ConverterPage />);
}
