import { hydrate } from "preact";
import { ConverterPage } from "./components/ConverterPage";
import "./styles.css";

// The delivered document already holds the initial state (rendered at build time): take it over.
hydrate(<ConverterPage />, document.getElementById("app")!);
