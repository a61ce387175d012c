import type { ReactNode } from "react";

// A titled block of a settings tab, with an optional action at its right.
export const Section = ({
  title,
  text,
  action,
  children,
}: {
  title: string;
  text?: string;
  action?: ReactNode;
  children?: ReactNode;
}) => (
  <section className="border-b border-border px-5 py-4 last:border-b-0">
    <div className="mb-3 flex items-start justify-between gap-3">
      <div>
        <h3 className="text-sm font-semibold">{title}</h3>
        {text && <p className="mt-0.5 text-xs text-muted-foreground">{text}</p>}
      </div>
      {action && <div className="shrink-0">{action}</div>}
    </div>
    {children}
  </section>
);

// A failure of the tab's last action, in the backend's own words.
export const ErrorLine = ({ text }: { text: string | null }) =>
  text ? (
    <p role="alert" className="mt-1.5 text-xs text-destructive">
      {text}
    </p>
  ) : null;
