import type { ReactNode } from "react";
import { Button, inputClass } from "@/components/Button";
import { Field } from "@/components/Field";
import { SidePanel } from "@/components/SidePanel";
import { ChoiceCard } from "./BotFormParts";
import { InstructionsField } from "./BotReviewStep";
import { FolderRow } from "./BotWorkspaceStep";
import type { BotForm } from "./botForm";

export interface BotAdvancedFormProps {
  // The dialog is open, and in the advanced view (always so for an edited bot).
  open: boolean;
  advanced: boolean;
  editing: boolean;
  focusAfterClose?: () => HTMLElement | null;
  form: BotForm;
  edit: (update: (form: BotForm) => BotForm) => void;
  // The steps the wizard shows too, as the dialog builds them.
  channelSection: ReactNode;
  modelStep: ReactNode;
  runtimeCards: ReactNode;
  valid: boolean;
  // Shown in place of the footer while a way out asks first.
  discardQuestion: ReactNode | null;
  onClose: () => void;
  onWizard: () => void;
  onSubmit: () => void;
}

// A numbered block of the advanced view.
const Section = ({ n, title, children }: { n: number; title: string; children: ReactNode }) => (
  <section className="space-y-3 border-b border-border px-5 py-4 last:border-b-0">
    <h3 className="flex items-center gap-2 text-sm font-semibold">
      <span className="flex size-5 items-center justify-center rounded-full bg-muted text-[11px]">{n}</span>
      {title}
    </h3>
    {children}
  </section>
);

// Every field of a bot on one panel: a new bot's advanced view, and the only view of an edited bot.
export const BotAdvancedForm = ({
  open,
  advanced,
  editing,
  focusAfterClose,
  form,
  edit,
  channelSection,
  modelStep,
  runtimeCards,
  valid,
  discardQuestion,
  onClose,
  onWizard,
  onSubmit,
}: BotAdvancedFormProps) => {
  const formProps = { form, edit };
  return (
    <SidePanel
      open={open && advanced}
      onClose={onClose}
      focusAfterClose={focusAfterClose}
      widthClass="w-[580px] max-w-[96%]"
      title={editing ? "Edit Bot" : "Create a Bot"}
      description={
        editing ? "Update this bot." : "Configure everything below, or switch to the wizard for a guided setup."
      }
      headerActions={!editing ? <Button onClick={onWizard}>Wizard</Button> : undefined}
      footer={
        (advanced && discardQuestion) || (
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button variant="primary" disabled={!valid} onClick={onSubmit}>
              {editing ? "Save Changes" : "Create Bot"}
            </Button>
          </>
        )
      }
    >
      {/* Only the advanced view's fields exist, so the wizard's are not repeated out of sight. */}
      {advanced && (
        <div data-testid="bot-advanced">
          <Section n={1} title="Channel">
            {channelSection}
          </Section>
          <Section n={2} title="Identity">
            <Field label="Name">
              <input
                aria-label="Name"
                className={inputClass}
                placeholder="e.g. Documentation Bot"
                value={form.name}
                onChange={(e) => edit((f) => ({ ...f, name: e.target.value }))}
              />
            </Field>
            <InstructionsField {...formProps} />
          </Section>
          <Section n={3} title="Model">
            {modelStep}
          </Section>
          <Section n={4} title="Workspace">
            <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Workspace">
              <ChoiceCard
                title="Managed"
                text="Private, isolated folder — no setup needed."
                badge="Default"
                chosen={form.workspaceMode === "managed"}
                onChoose={() => edit((f) => ({ ...f, workspaceMode: "managed" }))}
              />
              <ChoiceCard
                title="Project folder"
                text="Work directly in an existing project."
                chosen={form.workspaceMode === "custom"}
                onChoose={() => edit((f) => ({ ...f, workspaceMode: "custom" }))}
              />
            </div>
            <FolderRow {...formProps} />
          </Section>
          <Section n={5} title="Runtime">
            {runtimeCards}
          </Section>
        </div>
      )}
    </SidePanel>
  );
};
