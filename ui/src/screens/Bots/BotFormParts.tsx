import clsx from "clsx";
import { Check } from "lucide-react";
import type { ReactNode } from "react";
import type { BotForm } from "./botForm";

// How a step changes the shown form: the dialog records which fields the user touched.
export type EditForm = (update: (form: BotForm) => BotForm) => void;

export interface FormStepProps {
  form: BotForm;
  edit: EditForm;
}

export { FieldLabel as Label } from "@/components/Field";

export const Switch = ({
  options,
  value,
  onChange,
  disabled,
  label,
}: {
  options: [string, string];
  value: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label: string;
}) => (
  <div
    role="radiogroup"
    aria-label={label}
    className={clsx("inline-flex rounded-md border border-border p-0.5", disabled && "opacity-50")}
  >
    {options.map((text, i) => {
      const on = i === 1;
      return (
        <button
          key={text}
          type="button"
          role="radio"
          aria-checked={value === on}
          disabled={disabled}
          onClick={() => onChange(on)}
          className={clsx(
            "rounded px-2.5 py-0.5 text-xs",
            value === on ? "bg-primary text-primary-foreground" : "text-muted-foreground",
          )}
        >
          {text}
        </button>
      );
    })}
  </div>
);

export const ChoiceCard = ({
  title,
  text,
  badge,
  chosen,
  disabled,
  onChoose,
  icon,
}: {
  title: string;
  text: string;
  badge?: string;
  chosen: boolean;
  disabled?: boolean;
  onChoose: () => void;
  icon?: ReactNode;
}) => (
  <button
    type="button"
    role="radio"
    aria-checked={chosen}
    aria-label={title}
    disabled={disabled}
    onClick={onChoose}
    className={clsx(
      "relative flex w-full items-start gap-2 rounded-lg border p-3 text-left text-sm transition-colors disabled:cursor-not-allowed disabled:opacity-50",
      chosen ? "border-primary bg-primary/5" : "border-border hover:bg-accent/40",
    )}
  >
    {icon && <span className="mt-0.5 text-muted-foreground">{icon}</span>}
    <span className="min-w-0 flex-1">
      <span className="flex items-center gap-2 font-medium">
        {title}
        {badge && (
          <span className="rounded bg-muted px-1.5 text-[10px] font-normal text-muted-foreground">{badge}</span>
        )}
      </span>
      <span className="mt-0.5 block text-xs text-muted-foreground">{text}</span>
    </span>
    {chosen && (
      <span className="wizard-check-pop flex size-4 items-center justify-center rounded-full bg-primary text-primary-foreground">
        <Check className="size-3" />
      </span>
    )}
  </button>
);

export const Card = ({
  title,
  text,
  children,
  note,
  noteClass,
}: {
  title: string;
  text: string;
  children?: ReactNode;
  note?: string;
  noteClass?: string;
}) => (
  <div className="rounded-lg border border-border p-3 text-sm">
    <div className="flex items-center justify-between gap-3">
      <div>
        <div className="font-medium">{title}</div>
        <div className="text-xs text-muted-foreground">{text}</div>
      </div>
      {children}
    </div>
    {note && <p className={clsx("mt-2 text-xs", noteClass ?? "text-muted-foreground")}>{note}</p>}
  </div>
);
