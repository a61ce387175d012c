import type { ReactNode } from "react";

// The name shown above a form control, or above a group of them.
export const FieldLabel = ({ children }: { children: ReactNode }) => (
  <span className="mb-1 block text-xs font-medium">{children}</span>
);

// One form field: its name above the control it holds, so a click on the name reaches the control.
// The control keeps its own accessible name (aria-label); a hint may follow it inside the field.
export const Field = ({ label, children }: { label: ReactNode; children: ReactNode }) => (
  <label className="block">
    <FieldLabel>{label}</FieldLabel>
    {children}
  </label>
);
