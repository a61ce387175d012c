// What the window shows from the page's first frame until start-up has decided between the
// first-run wizard and the main view (opening the database, applying the stored theme), so the
// window is never an empty rectangle meanwhile. It needs nothing loaded: the stylesheet's
// background and the product's mark. The page's index.html holds the same screen for the frames
// before the script has run.
export const StartupScreen = () => (
  <div role="status" aria-busy="true" data-testid="startup-screen" className="startup-screen drag-region">
    <div className="startup-mark">V</div>
    <span className="startup-name">VaxoTrel</span>
    <svg
      className="startup-spinner"
      aria-hidden="true"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <path d="M21 12a9 9 0 1 1-6.219-8.56" />
    </svg>
  </div>
);
