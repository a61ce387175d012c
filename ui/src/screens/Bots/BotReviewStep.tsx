import { inputClass } from "@/components/Button";
import { Field } from "@/components/Field";
import type { SummaryRow } from "./botForm";
import type { FormStepProps } from "./BotFormParts";

// The bot's instructions, asked in the review and in the advanced view.
export const InstructionsField = ({ form, edit }: FormStepProps) => (
  <Field label="Instructions">
    <textarea
      aria-label="Instructions"
      rows={4}
      className={inputClass}
      placeholder="How this bot should behave"
      value={form.instructions}
      onChange={(e) => edit((f) => ({ ...f, instructions: e.target.value }))}
    />
  </Field>
);

interface ReviewStepProps extends FormStepProps {
  rows: SummaryRow[];
  onEditRow: (row: SummaryRow) => void;
}

// The last step: a name, the instructions, and a summary whose rows lead back to their steps.
export const ReviewStep = ({ form, edit, rows, onEditRow }: ReviewStepProps) => (
  <div className="space-y-3">
    <Field label="Give it a name (optional)">
      <input
        autoFocus
        aria-label="Give it a name (optional)"
        className={inputClass}
        placeholder="e.g. Documentation Bot"
        value={form.name}
        onChange={(e) => edit((f) => ({ ...f, name: e.target.value }))}
      />
    </Field>
    <InstructionsField form={form} edit={edit} />
    <div className="wizard-stagger divide-y divide-border rounded-lg border border-border" data-testid="bot-review">
      {rows.map((r) => (
        <div key={r.row} className="flex items-center gap-3 px-3 py-2 text-sm">
          <span className="w-20 shrink-0 text-xs text-muted-foreground">{r.row}</span>
          <span className="min-w-0 flex-1">
            <span className="block truncate">{r.value}</span>
            {r.description && <span className="block truncate text-xs text-muted-foreground">{r.description}</span>}
          </span>
          <button
            type="button"
            aria-label={`Edit ${r.row}`}
            className="text-xs text-primary-ink hover:underline"
            onClick={() => onEditRow(r)}
          >
            Edit
          </button>
        </div>
      ))}
    </div>
  </div>
);
