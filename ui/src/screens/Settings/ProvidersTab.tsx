import { Edit2, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { errorText } from "@/bridge";
import { botDisplayName } from "@/bots/botSummary";
import { useBotStore } from "@/bots/botStore";
import { Button, IconButton, inputClass } from "@/components/Button";
import { Field } from "@/components/Field";
import { ConfirmDialog, namesInText } from "@/components/ConfirmDialog";
import { SidePanel } from "@/components/SidePanel";
import { newId } from "@/db";
import { getProviderTypeInfo, providerTypes } from "@/providers/catalogue";
import type { ProviderType } from "@/providers/types";
import { useProviderStore, type CustomModel, type Provider } from "@/stores/providerStore";
import { cleanCustomModels, keyLine, plural } from "./common";
import { ErrorLine, Section } from "./Section";

interface FormState {
  name: string;
  type: ProviderType;
  apiKey: string;
  baseUrl: string;
  customModels: CustomModel[];
}

const ProviderForm = ({
  initial,
  onCancel,
  onSubmit,
  submitLabel,
}: {
  initial: FormState;
  onCancel: () => void;
  onSubmit: (f: FormState) => Promise<void>;
  submitLabel: string;
}) => {
  const [form, setForm] = useState<FormState>(initial);
  const [saveError, setSaveError] = useState<string | null>(null);
  const info = getProviderTypeInfo(form.type);
  const valid =
    form.name.trim() !== "" &&
    form.baseUrl.trim() !== "" &&
    (!info.requiresApiKey || form.apiKey.trim() !== "") &&
    form.customModels.every((m) => m.modelId.trim() !== "");
  const changeType = (type: ProviderType) => {
    const next = getProviderTypeInfo(type);
    setForm((f) => ({
      ...f,
      type,
      name: f.name === info.defaultName ? next.defaultName : f.name,
      baseUrl: f.baseUrl === info.defaultUrl ? next.defaultUrl : f.baseUrl,
      apiKey: next.requiresApiKey ? f.apiKey : "",
    }));
  };
  return (
    <form
      className="flex h-full flex-col"
      onSubmit={(e) => {
        e.preventDefault();
        if (!valid) return;
        setSaveError(null);
        onSubmit(form).catch((failure: unknown) => setSaveError(errorText(failure)));
      }}
    >
      <div className="flex-1 space-y-3 px-5 py-4 text-sm">
        <Field label="Type">
          <select
            aria-label="Type"
            value={form.type}
            onChange={(e) => changeType(e.target.value as ProviderType)}
            className={inputClass}
          >
            {providerTypes.map((t) => (
              <option key={t.type} value={t.type}>
                {t.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Name">
          <input
            aria-label="Name"
            value={form.name}
            placeholder={info.defaultName}
            onChange={(e) => setForm({ ...form, name: e.target.value })}
            className={inputClass}
          />
        </Field>
        <Field label="Base URL">
          <input
            aria-label="Base URL"
            value={form.baseUrl}
            placeholder={info.defaultUrl}
            onChange={(e) => setForm({ ...form, baseUrl: e.target.value })}
            className={`${inputClass} font-mono`}
          />
        </Field>
        {info.requiresApiKey ? (
          <Field label="API Key">
            <input
              aria-label="API Key"
              type="password"
              value={form.apiKey}
              placeholder={`${info.label} API key`}
              onChange={(e) => setForm({ ...form, apiKey: e.target.value })}
              className={inputClass}
            />
          </Field>
        ) : (
          <p className="text-xs text-muted-foreground">
            This provider uses the configured local endpoint and does not need an API key.
          </p>
        )}
        <div>
          <div className="flex items-center justify-between">
            <div>
              <div className="text-xs font-medium">Custom Models</div>
              <div className="text-xs text-muted-foreground">Save model IDs for this provider.</div>
            </div>
            <Button
              onClick={() =>
                setForm({
                  ...form,
                  customModels: [
                    ...form.customModels,
                    { id: newId(), modelId: "", displayName: null, capabilities: [], metadata: null },
                  ],
                })
              }
            >
              <Plus className="size-3.5" /> Add model
            </Button>
          </div>
          {form.customModels.length === 0 ? (
            <p className="mt-2 text-xs text-muted-foreground">No custom models yet.</p>
          ) : (
            <ul className="mt-2 space-y-1.5">
              {form.customModels.map((m, i) => (
                <li key={m.id} className="flex items-center gap-1.5">
                  <input
                    aria-label="Model ID"
                    value={m.modelId}
                    onChange={(e) =>
                      setForm({
                        ...form,
                        customModels: form.customModels.map((x, j) =>
                          j === i ? { ...x, modelId: e.target.value } : x,
                        ),
                      })
                    }
                    className={`${inputClass} font-mono`}
                  />
                  <IconButton
                    aria-label={m.modelId ? `Remove model ${m.modelId}` : `Remove model row ${i + 1}`}
                    onClick={() => setForm({ ...form, customModels: form.customModels.filter((_, j) => j !== i) })}
                  >
                    <Trash2 className="size-3.5" />
                  </IconButton>
                </li>
              ))}
            </ul>
          )}
        </div>
        <ErrorLine text={saveError} />
      </div>
      <div className="flex justify-end gap-2 border-t border-border px-5 py-3">
        <Button variant="quiet" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" type="submit" disabled={!valid}>
          {submitLabel}
        </Button>
      </div>
    </form>
  );
};

export const ProvidersTab = () => {
  const providers = useProviderStore((s) => s.providers);
  const [editing, setEditing] = useState<Provider | "new" | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  // A provider that bots use is deleted only once the user has been told which.
  const [asking, setAsking] = useState<{ provider: Provider; bots: string[] } | null>(null);
  const first = providerTypes[0];
  const initial: FormState =
    editing && editing !== "new"
      ? {
          name: editing.name,
          type: editing.type as ProviderType,
          apiKey: editing.apiKey,
          baseUrl: editing.baseUrl,
          customModels: editing.customModels,
        }
      : { name: first.defaultName, type: first.type, apiKey: "", baseUrl: first.defaultUrl, customModels: [] };
  const submit = async (form: FormState) => {
    const record: Provider = {
      id: editing && editing !== "new" ? editing.id : newId(),
      name: form.name.trim(),
      type: form.type,
      apiKey: form.apiKey.trim(),
      baseUrl: form.baseUrl.trim(),
      customModels: cleanCustomModels(form.customModels),
    };
    const store = useProviderStore.getState();
    if (editing && editing !== "new") await store.updateProvider(record);
    else await store.addProvider(record);
    setEditing(null);
  };
  const remove = (provider: Provider) => {
    const { bots, botNames } = useBotStore.getState();
    const users = bots.filter((b) => b.provider_id === provider.id).map((b) => botDisplayName(b, botNames));
    if (users.length > 0) setAsking({ provider, bots: users });
    else removeNow(provider);
  };
  const removeNow = (provider: Provider) => {
    setAsking(null);
    setRemoveError(null);
    useProviderStore
      .getState()
      .removeProvider(provider.id)
      .catch((failure: unknown) => setRemoveError(errorText(failure)));
  };
  return (
    <>
      <Section
        title="Providers"
        text="Manage provider connections here. Each chat and each bot picks its own provider and model."
        action={
          providers.length > 0 ? (
            <Button onClick={() => setEditing("new")}>
              <Plus className="size-3.5" /> Add
            </Button>
          ) : undefined
        }
      >
        {providers.length === 0 ? (
          <div className="rounded-lg border border-dashed border-border p-6 text-center">
            <div className="text-sm font-medium">No providers configured</div>
            <p className="mt-1 text-xs text-muted-foreground">
              Add a provider to connect to Anthropic, OpenAI, Ollama, or any compatible API.
            </p>
            <Button variant="primary" className="mt-3" onClick={() => setEditing("new")}>
              Add Provider
            </Button>
          </div>
        ) : (
          <ul className="space-y-2">
            {providers.map((p) => {
              const info = getProviderTypeInfo(p.type);
              return (
                <li
                  key={p.id}
                  className="flex items-start gap-3 rounded-lg border border-border bg-card p-3"
                  data-testid="provider-card"
                >
                  <div className="min-w-0 flex-1 text-sm">
                    <div className="flex items-center gap-2">
                      <span className="font-medium">{p.name}</span>
                      <span className="rounded bg-secondary px-1.5 py-0.5 text-[0.65rem]">{info.label}</span>
                    </div>
                    <div className="truncate font-mono text-xs text-muted-foreground">{p.baseUrl}</div>
                    <div className="text-xs text-muted-foreground">
                      {info.requiresApiKey ? keyLine(p) : "Local connection"}
                      {p.customModels.length > 0 &&
                        ` · ${plural(p.customModels.length, "custom model", "custom models")}`}
                    </div>
                  </div>
                  <IconButton aria-label={`Edit ${p.name}`} onClick={() => setEditing(p)}>
                    <Edit2 className="size-3.5" />
                  </IconButton>
                  <IconButton aria-label={`Delete ${p.name}`} onClick={() => remove(p)}>
                    <Trash2 className="size-3.5" />
                  </IconButton>
                </li>
              );
            })}
          </ul>
        )}
        <ErrorLine text={removeError} />
      </Section>
      <ConfirmDialog
        open={asking !== null}
        title={`Delete ${asking?.provider.name ?? ""}?`}
        text={
          asking
            ? `${namesInText(asking.bots)} ${asking.bots.length === 1 ? "uses" : "use"} this provider. ${asking.bots.length === 1 ? "It stays" : "They stay"}, marked "Needs a provider", until you choose another provider in Edit.`
            : ""
        }
        confirmLabel="Delete"
        onConfirm={() => asking && removeNow(asking.provider)}
        onCancel={() => setAsking(null)}
      />
      <SidePanel
        stacked
        open={editing !== null}
        onClose={() => setEditing(null)}
        title={editing === "new" ? "New Provider" : "Edit Provider"}
        description={
          editing === "new"
            ? "Add connection details. Model choice happens per chat and per bot."
            : "Update connection details. Model choice happens per chat and per bot."
        }
      >
        {editing !== null && (
          <ProviderForm
            key={editing === "new" ? "new" : editing.id}
            initial={initial}
            onCancel={() => setEditing(null)}
            onSubmit={submit}
            submitLabel={editing === "new" ? "Add provider" : "Save changes"}
          />
        )}
      </SidePanel>
    </>
  );
};
