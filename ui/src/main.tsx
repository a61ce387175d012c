import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { errorText, invoke } from "./bridge";

// First page: proves the bridge works both ways until the real screens land.
const App = () => {
  const [home, setHome] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("get_home_dir").then(setHome, (e) => setError(errorText(e)));
  }, []);
  return (
    <main>
      <h1>VaxoTrel</h1>
      {home !== null && <p data-testid="home-dir">Connected. Home folder: {home}</p>}
      {error !== null && <p role="alert">{error}</p>}
    </main>
  );
};

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
