import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import styles from "./index.css?inline";
import { AppRoot } from "./screens/AppRoot/AppRoot";

// The stylesheet travels inside the script: the window's own scheme does not hand
// separate stylesheet files to the page, while inline styles are allowed everywhere.
const style = document.createElement("style");
style.textContent = styles;
document.head.appendChild(style);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
