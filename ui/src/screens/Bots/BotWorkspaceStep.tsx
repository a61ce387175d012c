import { Bot, Server } from "lucide-react";
import { useState } from "react";
import { errorText } from "@/bridge";
import { open as openDialog } from "@/bridge/dialog";
import { Button, inputClass } from "@/components/Button";
import { chooseNetwork, chooseRuntime, chooseShell, chooseWeb, webForcedOff, type Runtime } from "./botForm";
import { Card, ChoiceCard, Label, Switch, type FormStepProps } from "./BotFormParts";
import { CONTAINER_MOUNTS_TEXT, unheldLimitsText, useUnheldLimits } from "./containerLimits";

// Unknown until the backend answers; a name when Docker or Podman is there; null when neither is.
export type RuntimeAvailability = { state: "unknown" } | { state: "known"; name: string | null };

// The project folder's path and its browse button, shown while a project folder is chosen.
export const FolderRow = ({ form, edit }: FormStepProps) => {
  // A chooser that refuses the folder typed into it says why.
  const [browseError, setBrowseError] = useState<string | null>(null);
  const browse = async () => {
    setBrowseError(null);
    try {
      const chosen = await openDialog({ directory: true, multiple: false });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) edit((f) => ({ ...f, folderPath: path, workspaceMode: "custom" }));
    } catch (error) {
      setBrowseError(errorText(error));
    }
  };
  if (form.workspaceMode !== "custom") return null;
  return (
    <div className="wizard-scale-enter">
      <Label>Folder path</Label>
      <div className="flex gap-2">
        <input
          aria-label="Folder path"
          className={`${inputClass} font-mono`}
          placeholder="/path/to/project"
          value={form.folderPath}
          onChange={(e) => edit((f) => ({ ...f, folderPath: e.target.value }))}
        />
        <Button onClick={() => void browse()}>Browse</Button>
      </div>
      {browseError && (
        <p role="alert" className="mt-1 text-xs text-destructive-ink">
          {browseError}
        </p>
      )}
    </div>
  );
};

// Host or container, and what the bot may do there.
export const RuntimeCards = ({ form, edit, runtime }: FormStepProps & { runtime: RuntimeAvailability }) => {
  const forcedOff = webForcedOff(form);
  const container = form.runtime === "container";
  const runtimeName = runtime.state === "known" ? runtime.name : null;
  const limits = unheldLimitsText(useUnheldLimits(container && runtimeName !== null));
  const containerHint =
    runtime.state === "unknown"
      ? "Checking container runtime."
      : runtimeName
        ? `Use ${runtimeName}.`
        : "Docker or Podman not available.";
  return (
    <>
      <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Runtime">
        <ChoiceCard
          title="Host"
          text="Use this device."
          icon={<Server className="size-4" />}
          chosen={!container}
          onChoose={() => edit((f) => chooseRuntime(f, "host"))}
        />
        <ChoiceCard
          title="Container"
          text={containerHint}
          badge={runtimeName ?? undefined}
          icon={<Bot className="size-4" />}
          chosen={container}
          disabled={!runtimeName}
          onChoose={() => edit((f) => chooseRuntime(f, "container" as Runtime))}
        />
      </div>
      <Card
        title="Terminal commands"
        text={container ? "Runs terminal commands in the container." : "Runs terminal commands on this device."}
        note={form.shell && !container ? "Runs directly on your machine. Use with caution." : undefined}
        noteClass="text-destructive-ink"
      >
        <Switch
          label="Terminal commands"
          options={["Off", "On"]}
          value={form.shell}
          onChange={(v) => edit((f) => chooseShell(f, v))}
        />
      </Card>
      {container && <Card title="What the container sees" text={CONTAINER_MOUNTS_TEXT} note={limits ?? undefined} />}
      {container && (
        <Card
          title="Network access"
          text="Blocked keeps it offline."
          note={form.network ? "Can reach websites, APIs, and other network services." : undefined}
        >
          <Switch
            label="Network access"
            options={["Blocked", "Allowed"]}
            value={form.network}
            onChange={(v) => edit((f) => chooseNetwork(f, v))}
          />
        </Card>
      )}
      <Card
        title="Web access"
        text={forcedOff ? "Turn on network access first." : "Lets this bot browse the public web."}
      >
        <Switch
          label="Web access"
          options={["Off", "On"]}
          value={forcedOff ? false : form.web}
          disabled={forcedOff}
          onChange={(v) => edit((f) => chooseWeb(f, v))}
        />
      </Card>
    </>
  );
};

// The wizard's workspace step: where the bot works and how it runs.
export const WorkspaceStep = ({ form, edit, runtime }: FormStepProps & { runtime: RuntimeAvailability }) => (
  <div className="space-y-3">
    <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Workspace">
      <ChoiceCard
        title="Managed workspace"
        text="Private, isolated folder — no setup needed."
        badge="Recommended"
        chosen={form.workspaceMode === "managed"}
        onChoose={() => edit((f) => ({ ...f, workspaceMode: "managed" }))}
      />
      <ChoiceCard
        title="Project folder"
        text="Work directly in an existing project on your disk."
        chosen={form.workspaceMode === "custom"}
        onChoose={() => edit((f) => ({ ...f, workspaceMode: "custom" }))}
      />
    </div>
    <FolderRow form={form} edit={edit} />
    <Label>Runtime</Label>
    <RuntimeCards form={form} edit={edit} runtime={runtime} />
  </div>
);
