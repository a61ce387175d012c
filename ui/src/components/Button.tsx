import clsx from "clsx";
import type { ButtonHTMLAttributes, Ref } from "react";

type Variant = "primary" | "secondary" | "quiet" | "destructive";

const variants: Record<Variant, string> = {
  // Under the pointer a filled button gains a ring: its label keeps the contrast it has on the fill.
  primary: "bg-primary text-primary-foreground hover:ring-2 hover:ring-ring/40",
  secondary: "bg-secondary text-secondary-foreground hover:bg-accent",
  quiet: "text-muted-foreground hover:bg-accent hover:text-accent-foreground",
  destructive: "bg-destructive text-destructive-foreground hover:ring-2 hover:ring-destructive/40",
};

export const Button = ({
  variant = "secondary",
  className,
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant; ref?: Ref<HTMLButtonElement> }) => (
  <button
    type="button"
    {...props}
    className={clsx(
      "no-drag inline-flex items-center justify-center gap-1.5 rounded-md px-3 py-1.5 text-sm font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50",
      variants[variant],
      className,
    )}
  />
);

export const IconButton = ({
  className,
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & { ref?: Ref<HTMLButtonElement> }) => (
  <button
    type="button"
    {...props}
    className={clsx(
      "no-drag inline-flex size-6 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-accent-foreground disabled:opacity-50",
      className,
    )}
  />
);

export const inputClass =
  "w-full rounded-md border border-input bg-background px-2.5 py-1.5 text-sm outline-none focus:border-ring placeholder:text-muted-foreground";
