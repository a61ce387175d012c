import { Loader2 } from "lucide-react";

// What the window shows from the page's first frame until start-up has decided between the
// first-run wizard and the main view (opening the database, applying the stored theme), so the
// window is never an empty rectangle meanwhile. It needs nothing loaded: the stylesheet's
// background and the product's mark.
export const StartupScreen = () => (
  <div
    role="status"
    aria-busy="true"
    data-testid="startup-screen"
    className="drag-region flex h-screen flex-col items-center justify-center gap-3 bg-background text-foreground"
  >
    <div
      className="flex size-[2.5rem] items-center justify-center rounded-xl text-[20px] font-bold"
      style={{ background: "rgba(200,68,46,0.12)", color: "#C8442E" }}
    >
      V
    </div>
    <span className="text-[15px] font-semibold opacity-70">VaxoTrel</span>
    <Loader2 aria-hidden className="size-4 animate-spin text-muted-foreground" />
  </div>
);
