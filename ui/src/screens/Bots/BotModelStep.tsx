import { Button } from "@/components/Button";
import { ModelPicker } from "@/components/ModelPicker/ModelPicker";
import type { ProviderRecord } from "@/providers/types";
import { Label, type FormStepProps } from "./BotFormParts";

interface ModelStepProps extends FormStepProps {
  providers: ProviderRecord[];
  onOpenProviders: () => void;
}

// The bot's provider and model, or a way to the settings when no provider exists.
export const ModelStep = ({ form, edit, providers, onOpenProviders }: ModelStepProps) =>
  providers.length === 0 ? (
    <div className="rounded-lg border border-dashed border-border p-4 text-center text-sm">
      <p className="font-medium">No providers configured</p>
      <p className="mt-1 text-xs text-muted-foreground">Add one in Settings to get started.</p>
      <Button className="mt-3" onClick={onOpenProviders}>
        Open Settings
      </Button>
    </div>
  ) : (
    <div>
      <Label>Provider &amp; Model</Label>
      <ModelPicker
        providers={providers}
        selectedProviderId={form.providerId || null}
        selectedModel={form.model || null}
        onSelect={(s) => edit((f) => ({ ...f, providerId: s.providerId, model: s.model }))}
        placeholder="Choose model"
        variant="field"
      />
    </div>
  );
