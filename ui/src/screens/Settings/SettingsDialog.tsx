import * as Tabs from "@radix-ui/react-tabs";
import { Check, Cpu, Edit2, ExternalLink, Loader2, MessageSquare, Plus, Shield, Server, SlidersHorizontal, Trash2, Wrench } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { invoke } from "@/bridge";
import { Button, IconButton, inputClass } from "@/components/Button";
import { SidePanel } from "@/components/SidePanel";
import { ChannelList } from "../Channels/ChannelList";
import { MountAllowlistEditor } from "../Security/MountAllowlistEditor";
import { SenderGroupList } from "../SenderGroups/SenderGroupList";
import { newId } from "@/db";
import { connectMcpServer, disconnectMcpServer, readSavedMcpServers, updateSavedMcpServers, type McpServerConfig } from "@/agent/mcpBridge";
import * as mcp from "@/agent/mcpBridge";
import { getProviderTypeInfo, providerTypes } from "@/providers/catalogue";
import type { ProviderType } from "@/providers/types";
import { useProviderStore, type CustomModel, type Provider } from "@/stores/providerStore";
import { getSetting, setSetting, SETTING_CHANGED_EVENT, type SettingChangedDetail } from "@/stores/settings";
import { useThemeStore } from "@/stores/themeStore";
import { themeCatalogue, themeOrder, type Palette } from "@/stores/themes";
import { buildMcpServer, cleanCustomModels, FONT_SIZES, maskKey, plural, type McpFormFields, type SettingsTab } from "./common";

export const PRODUCT_PAGE = "https://vaxotrel.app";

const Section = ({ title, text, action, children }: { title: string; text?: string; action?: React.ReactNode; children?: React.ReactNode }) => (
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

interface FormState {
  name: string;
  type: ProviderType;
  apiKey: string;
  baseUrl: string;
  customModels: CustomModel[];
}

const ProviderForm = ({ initial, onCancel, onSubmit, submitLabel }: { initial: FormState; onCancel: () => void; onSubmit: (f: FormState) => void; submitLabel: string }) => {
  const [form, setForm] = useState<FormState>(initial);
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
        if (valid) onSubmit(form);
      }}
    >
      <div className="flex-1 space-y-3 px-5 py-4 text-sm">
        <label className="block">
          <span className="mb-1 block text-xs font-medium">Type</span>
          <select aria-label="Type" value={form.type} onChange={(e) => changeType(e.target.value as ProviderType)} className={inputClass}>
            {providerTypes.map((t) => (
              <option key={t.type} value={t.type}>
                {t.label}
              </option>
            ))}
          </select>
        </label>
        <label className="block">
          <span className="mb-1 block text-xs font-medium">Name</span>
          <input aria-label="Name" value={form.name} placeholder={info.defaultName} onChange={(e) => setForm({ ...form, name: e.target.value })} className={inputClass} />
        </label>
        <label className="block">
          <span className="mb-1 block text-xs font-medium">Base URL</span>
          <input aria-label="Base URL" value={form.baseUrl} placeholder={info.defaultUrl} onChange={(e) => setForm({ ...form, baseUrl: e.target.value })} className={`${inputClass} font-mono`} />
        </label>
        {info.requiresApiKey ? (
          <label className="block">
            <span className="mb-1 block text-xs font-medium">API Key</span>
            <input aria-label="API Key" type="password" value={form.apiKey} placeholder={`${info.label} API key`} onChange={(e) => setForm({ ...form, apiKey: e.target.value })} className={inputClass} />
          </label>
        ) : (
          <p className="text-xs text-muted-foreground">This provider uses the configured local endpoint and does not need an API key.</p>
        )}
        <div>
          <div className="flex items-center justify-between">
            <div>
              <div className="text-xs font-medium">Custom Models</div>
              <div className="text-xs text-muted-foreground">Save model IDs for this provider.</div>
            </div>
            <Button
              onClick={() => setForm({ ...form, customModels: [...form.customModels, { id: newId(), modelId: "", displayName: null, capabilities: [], metadata: null }] })}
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
                    onChange={(e) => setForm({ ...form, customModels: form.customModels.map((x, j) => (j === i ? { ...x, modelId: e.target.value } : x)) })}
                    className={`${inputClass} font-mono`}
                  />
                  <IconButton aria-label={`Remove model ${m.modelId || m.id}`} onClick={() => setForm({ ...form, customModels: form.customModels.filter((_, j) => j !== i) })}>
                    <Trash2 className="size-3.5" />
                  </IconButton>
                </li>
              ))}
            </ul>
          )}
        </div>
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

const ProvidersTab = () => {
  const providers = useProviderStore((s) => s.providers);
  const [editing, setEditing] = useState<Provider | "new" | null>(null);
  const first = providerTypes[0];
  const initial: FormState =
    editing && editing !== "new"
      ? { name: editing.name, type: editing.type as ProviderType, apiKey: editing.apiKey, baseUrl: editing.baseUrl, customModels: editing.customModels }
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
  return (
    <>
      <Section
        title="Providers"
        text="Manage provider connections here. Each chat and each bot picks its own provider and model."
        action={providers.length > 0 ? <Button onClick={() => setEditing("new")}><Plus className="size-3.5" /> Add</Button> : undefined}
      >
        {providers.length === 0 ? (
          <div className="rounded-lg border border-dashed border-border p-6 text-center">
            <div className="text-sm font-medium">No providers configured</div>
            <p className="mt-1 text-xs text-muted-foreground">Add a provider to connect to Anthropic, OpenAI, Ollama, or any compatible API.</p>
            <Button variant="primary" className="mt-3" onClick={() => setEditing("new")}>
              Add Provider
            </Button>
          </div>
        ) : (
          <ul className="space-y-2">
            {providers.map((p) => {
              const info = getProviderTypeInfo(p.type);
              return (
                <li key={p.id} className="flex items-start gap-3 rounded-lg border border-border bg-card p-3" data-testid="provider-card">
                  <div className="min-w-0 flex-1 text-sm">
                    <div className="flex items-center gap-2">
                      <span className="font-medium">{p.name}</span>
                      <span className="rounded bg-secondary px-1.5 py-0.5 text-[0.65rem]">{info.label}</span>
                    </div>
                    <div className="truncate font-mono text-xs text-muted-foreground">{p.baseUrl}</div>
                    <div className="text-xs text-muted-foreground">
                      {info.requiresApiKey ? maskKey(p.apiKey) || "API key missing" : "Local connection"}
                      {p.customModels.length > 0 && ` · ${plural(p.customModels.length, "custom model", "custom models")}`}
                    </div>
                  </div>
                  <IconButton aria-label={`Edit ${p.name}`} onClick={() => setEditing(p)}>
                    <Edit2 className="size-3.5" />
                  </IconButton>
                  <IconButton aria-label={`Delete ${p.name}`} onClick={() => void useProviderStore.getState().removeProvider(p.id)}>
                    <Trash2 className="size-3.5" />
                  </IconButton>
                </li>
              );
            })}
          </ul>
        )}
      </Section>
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
            onSubmit={(f) => void submit(f)}
            submitLabel={editing === "new" ? "Add provider" : "Save changes"}
          />
        )}
      </SidePanel>
    </>
  );
};

const McpServerForm = ({ editing, onCancel, onSave }: { editing: McpServerConfig | null; onCancel: () => void; onSave: (f: McpFormFields) => void }) => {
  const [fields, setFields] = useState<McpFormFields>({
    name: editing?.name ?? "",
    command: editing?.command ?? "",
    args: editing ? editing.args.join(" ") : "",
  });
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const timer = setTimeout(() => nameField.current?.focus(), 350);
    return () => clearTimeout(timer);
  }, []);
  const valid = fields.name.trim() !== "" && fields.command.trim() !== "";
  return (
    <form
      className="flex h-full flex-col"
      onSubmit={(e) => {
        e.preventDefault();
        if (valid) onSave(fields);
      }}
    >
      <div className="flex-1 space-y-3 px-5 py-4">
        <label className="block">
          <span className="mb-1 block text-xs font-medium">Name</span>
          <input ref={nameField} aria-label="Name" value={fields.name} placeholder="My MCP Server" onChange={(e) => setFields({ ...fields, name: e.target.value })} className={inputClass} />
        </label>
        <label className="block">
          <span className="mb-1 block text-xs font-medium">Command</span>
          <input aria-label="Command" value={fields.command} placeholder="npx or uvx" onChange={(e) => setFields({ ...fields, command: e.target.value })} className={`${inputClass} font-mono`} />
        </label>
        <label className="block">
          <span className="mb-1 block text-xs font-medium">Arguments</span>
          <input
            aria-label="Arguments"
            value={fields.args}
            placeholder="-y @modelcontextprotocol/server-filesystem /path"
            onChange={(e) => setFields({ ...fields, args: e.target.value })}
            className={`${inputClass} font-mono`}
          />
        </label>
      </div>
      <div className="flex justify-end gap-2 border-t border-border px-5 py-3">
        <Button variant="quiet" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" type="submit" disabled={!valid}>
          {editing ? "Save changes" : "Add server"}
        </Button>
      </div>
    </form>
  );
};

const ToolsTab = () => {
  const [editing, setEditing] = useState<McpServerConfig | "new" | null>(null);
  const [servers, setServers] = useState<McpServerConfig[]>([]);
  const [connected, setConnected] = useState<Record<string, number | true>>({});
  const [connecting, setConnecting] = useState<string | null>(null);
  const [key, setKey] = useState("");
  const [saved, setSaved] = useState(false);
  const reloadServers = async () => {
    setServers(await readSavedMcpServers());
    try {
      const ids = (await mcp.listConnectedMcpServers()).map((server) => server.id);
      setConnected((prev) => Object.fromEntries(ids.map((id) => [id, prev[id] ?? true])));
    } catch {
      setConnected({});
    }
  };
  // A key typed before the tab's first read answers is kept; a key saved later replaces the field.
  const keyTyped = useRef(false);
  const reloadKey = async (replaceTyped: boolean) => {
    const saved = ((await getSetting<string>("jina_api_key")) ?? "") as string;
    if (replaceTyped || !keyTyped.current) setKey(saved);
  };
  useEffect(() => {
    void reloadServers();
    void reloadKey(false);
    const onChange = (e: Event) => {
      const { key: changed } = (e as CustomEvent<SettingChangedDetail>).detail;
      if (changed === "mcp_servers") void reloadServers();
      if (changed === "jina_api_key") void reloadKey(true);
    };
    window.addEventListener(SETTING_CHANGED_EVENT, onChange);
    return () => window.removeEventListener(SETTING_CHANGED_EVENT, onChange);
  }, []);
  const connect = async (server: McpServerConfig) => {
    setConnecting(server.id);
    try {
      const tools = await connectMcpServer(server);
      setConnected((prev) => ({ ...prev, [server.id]: tools.length }));
    } catch (error) {
      console.error(`Failed to connect MCP server ${server.name}:`, error);
    } finally {
      setConnecting(null);
    }
  };
  const disconnect = async (server: McpServerConfig) => {
    await disconnectMcpServer(server.id);
    setConnected((prev) => {
      const next = { ...prev };
      delete next[server.id];
      return next;
    });
  };
  const save = async (fields: McpFormFields) => {
    const server = buildMcpServer(fields, editing === "new" ? null : editing);
    await updateSavedMcpServers((servers) =>
      servers.some((s) => s.id === server.id) ? servers.map((s) => (s.id === server.id ? server : s)) : [...servers, server],
    );
    setEditing(null);
    await reloadServers();
  };
  const remove = async (server: McpServerConfig) => {
    try {
      await mcp.removeMcpServer(server);
    } catch (error) {
      console.error(`Failed to remove MCP server ${server.name}:`, error);
    }
    await reloadServers();
  };
  return (
    <>
      <Section title="Web Search" text="Built-in web fetch works without a key. Add a Jina key to turn on web search.">
        <div className="flex gap-2">
          <input
            aria-label="Jina API key"
            type="password"
            value={key}
            placeholder="jina_..."
            onChange={(e) => {
              keyTyped.current = true;
              setKey(e.target.value);
            }}
            className={inputClass}
          />
          <Button
            variant="primary"
            disabled={key.trim() === ""}
            onClick={() =>
              void setSetting("jina_api_key", key.trim()).then(() => {
                setSaved(true);
                setTimeout(() => setSaved(false), 2000);
              })
            }
          >
            {saved ? "Saved!" : "Save"}
          </Button>
        </div>
        <p className="mt-1.5 text-xs text-muted-foreground">Get a free key at jina.ai</p>
      </Section>
      <Section
        title="MCP Servers"
        text="Connect external tool servers via the Model Context Protocol"
        action={servers.length > 0 ? <Button onClick={() => setEditing("new")}><Plus className="size-3.5" /> Add</Button> : undefined}
      >
        {servers.length === 0 ? (
          <div className="rounded-lg border border-dashed border-border p-6 text-center">
            <div className="text-sm font-medium">No MCP servers</div>
            <p className="mt-1 text-xs text-muted-foreground">Add tool servers to extend what your bots can do.</p>
            <Button variant="primary" className="mt-3" onClick={() => setEditing("new")}>
              Add Server
            </Button>
          </div>
        ) : (
          <ul className="space-y-2">
            {servers.map((server) => {
              const state = connected[server.id];
              return (
                <li key={server.id} className="flex items-start gap-3 rounded-lg border border-border bg-card p-3 text-sm">
                  <Server className="mt-0.5 size-4 text-muted-foreground" />
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span className="font-medium">{server.name}</span>
                      {state !== undefined ? (
                        <span data-testid="mcp-status" className="inline-flex items-center gap-1 rounded-full bg-green-500/10 px-1.5 py-0.5 text-[0.65rem] font-medium text-green-700 dark:text-green-400">
                          <span aria-hidden="true" className="size-1.5 rounded-full bg-green-500" />
                          Connected
                        </span>
                      ) : (
                        <span data-testid="mcp-status" className="rounded-full bg-muted px-1.5 py-0.5 text-[0.65rem] text-muted-foreground">
                          Disconnected
                        </span>
                      )}
                      {typeof state === "number" && state > 0 && <span className="text-xs text-muted-foreground">{state} tools</span>}
                    </div>
                    <div className="truncate font-mono text-xs text-muted-foreground">{[server.command, ...server.args].join(" ")}</div>
                  </div>
                  <IconButton aria-label={`Edit ${server.name}`} onClick={() => setEditing(server)}>
                    <Edit2 className="size-3.5" />
                  </IconButton>
                  {state !== undefined ? (
                    <Button onClick={() => void disconnect(server)}>Disconnect</Button>
                  ) : (
                    <Button disabled={connecting === server.id} onClick={() => void connect(server)}>
                      {connecting === server.id ? <Loader2 className="size-3.5 animate-spin" /> : <Check className="size-3.5" />} Connect
                    </Button>
                  )}
                  <IconButton aria-label={`Remove ${server.name}`} onClick={() => void remove(server)}>
                    <Trash2 className="size-3.5" />
                  </IconButton>
                </li>
              );
            })}
          </ul>
        )}
      </Section>
      <SidePanel
        stacked
        open={editing !== null}
        onClose={() => setEditing(null)}
        title={editing === "new" ? "New MCP Server" : "Edit MCP Server"}
        description={editing === "new" ? "Connect an external tool server via the Model Context Protocol." : "Update the server connection details."}
      >
        {editing !== null && (
          <McpServerForm key={editing === "new" ? "new" : editing.id} editing={editing === "new" ? null : editing} onCancel={() => setEditing(null)} onSave={(f) => void save(f)} />
        )}
      </SidePanel>
    </>
  );
};

// A swatch colour, falling back as the picker does for partial palettes.
const swatchColor = (palette: Palette, fallback: Palette, name: keyof Palette): string => {
  if (palette[name]) return palette[name]!;
  if (name === "foreground" && palette["card-foreground"]) return palette["card-foreground"]!;
  if (name === "primary" && palette["sidebar-accent"]) return palette["sidebar-accent"]!;
  return fallback[name] ?? "transparent";
};

const GeneralTab = () => {
  const { themeId, mode, fontSize } = useThemeStore();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin:app|version").then(setVersion, () => undefined);
  }, []);
  const store = useThemeStore.getState();
  return (
    <>
      <Section title="Mode" text="Dark or light">
        <div className="flex gap-2">
          {(["dark", "light"] as const).map((m) => (
            <Button key={m} variant={mode === m ? "primary" : "secondary"} onClick={() => void store.setMode(m)}>
              {m === "dark" ? "Dark" : "Light"}
            </Button>
          ))}
        </div>
      </Section>
      <Section title="Font Size" text="Base font size in pixels">
        <select aria-label="Font size" value={fontSize} onChange={(e) => void store.setFontSize(Number(e.target.value))} className={`${inputClass} w-32`}>
          {FONT_SIZES.map((n) => (
            <option key={n} value={n}>
              {n}px
            </option>
          ))}
        </select>
      </Section>
      <Section title="Theme" text="Pick a visual style">
        <div className="grid grid-cols-3 gap-3">
          {themeOrder.map(({ id, label }) => {
            const palette = mode === "dark" ? themeCatalogue[id].dark : themeCatalogue[id].light;
            const fallback = mode === "dark" ? themeCatalogue.vaxotrel.dark : themeCatalogue.vaxotrel.light;
            const c = (name: keyof Palette) => swatchColor(palette, fallback, name);
            return (
              <button key={id} type="button" onClick={() => void store.setTheme(id, mode)} className="text-left" aria-label={`Theme ${label}`}>
                <div className="flex h-[4rem] overflow-hidden rounded-md border border-border" style={{ background: c("background") }}>
                  <div className="w-1/4 space-y-1 border-r p-1" style={{ background: c("sidebar"), borderColor: c("sidebar-border") }}>
                    <div className="h-1 rounded" style={{ background: c("sidebar-foreground"), opacity: 0.3 }} />
                    <div className="h-1 w-2/3 rounded" style={{ background: c("sidebar-foreground"), opacity: 0.2 }} />
                  </div>
                  <div className="flex-1 space-y-1 p-1.5">
                    <div className="h-1 rounded" style={{ background: c("foreground"), opacity: 0.2 }} />
                    <div className="h-1 w-3/4 rounded" style={{ background: c("foreground"), opacity: 0.15 }} />
                    <div className="h-2 w-6 rounded-full" style={{ background: c("primary") }} />
                  </div>
                </div>
                <div className={`mt-1 flex items-center gap-1 text-xs ${themeId === id ? "font-medium" : ""}`}>
                  {themeId === id && <Check className="size-3" />}
                  {label}
                </div>
              </button>
            );
          })}
        </div>
      </Section>
      {version && (
        <Section title="Version">
          <div className="flex items-center justify-between text-sm">
            <span>Vaxo Trel</span>
            <a
              href={PRODUCT_PAGE}
              onClick={(e) => {
                e.preventDefault();
                void invoke("plugin:opener|open_url", { url: PRODUCT_PAGE });
              }}
              className="flex items-center gap-1 underline"
            >
              {version} <ExternalLink className="size-3" />
            </a>
          </div>
        </Section>
      )}
    </>
  );
};

const TABS: { value: SettingsTab; label: string; icon: React.ReactNode }[] = [
  { value: "providers", label: "Providers", icon: <Cpu className="size-3.5" /> },
  { value: "channels", label: "Channels", icon: <MessageSquare className="size-3.5" /> },
  { value: "security", label: "Security", icon: <Shield className="size-3.5" /> },
  { value: "mcp", label: "Tools", icon: <Wrench className="size-3.5" /> },
  { value: "general", label: "General", icon: <SlidersHorizontal className="size-3.5" /> },
];

interface SettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  tab?: SettingsTab;
  onTabChange: (tab: SettingsTab) => void;
}

const SettingsDialog = ({ open, onOpenChange, tab = "providers", onTabChange }: SettingsDialogProps) => (
  <SidePanel open={open} onClose={() => onOpenChange(false)} title="Settings" widthClass="w-[580px] max-w-[90%]">
    <Tabs.Root value={TABS.some((t) => t.value === tab) ? tab : "providers"} onValueChange={(v) => onTabChange(v as SettingsTab)}>
      {/* The strip stays under the title while the shown tab's content scrolls. */}
      <Tabs.List className="sticky top-0 z-10 flex border-b border-border bg-background px-3">
        {TABS.map((t) => (
          <Tabs.Trigger
            key={t.value}
            value={t.value}
            className="flex flex-1 items-center justify-center gap-1.5 border-b-2 border-transparent py-2 text-xs text-muted-foreground data-[state=active]:border-primary data-[state=active]:text-foreground"
          >
            {t.icon}
            {t.label}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      <Tabs.Content value="providers">
        <ProvidersTab />
      </Tabs.Content>
      <Tabs.Content value="channels">
        <ChannelList />
      </Tabs.Content>
      <Tabs.Content value="security">
        <SenderGroupList />
        <MountAllowlistEditor />
      </Tabs.Content>
      <Tabs.Content value="mcp">
        <ToolsTab />
      </Tabs.Content>
      <Tabs.Content value="general">
        <GeneralTab />
      </Tabs.Content>
    </Tabs.Root>
  </SidePanel>
);

export default SettingsDialog;
