import { Check, Edit2, Loader2, Plus, Server, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "@/bridge";
import { Button, IconButton, inputClass } from "@/components/Button";
import { Field } from "@/components/Field";
import { SidePanel } from "@/components/SidePanel";
import {
  connectMcpServer,
  disconnectMcpServer,
  readSavedMcpServers,
  updateSavedMcpServers,
  type McpServerConfig,
} from "@/agent/mcpBridge";
import * as mcp from "@/agent/mcpBridge";
import { getSetting, setSetting, SETTING_CHANGED_EVENT, type SettingChangedDetail } from "@/db/settings";
import { buildMcpServer, commandLine, type McpFormFields } from "./common";
import { ErrorLine, Section } from "./Section";

const McpServerForm = ({
  editing,
  onCancel,
  onSave,
}: {
  editing: McpServerConfig | null;
  onCancel: () => void;
  onSave: (f: McpFormFields) => Promise<void>;
}) => {
  const [fields, setFields] = useState<McpFormFields>({
    name: editing?.name ?? "",
    command: editing?.command ?? "",
    args: editing ? editing.args.join(" ") : "",
  });
  const [saveError, setSaveError] = useState<string | null>(null);
  const valid = fields.name.trim() !== "" && fields.command.trim() !== "";
  return (
    <form
      className="flex h-full flex-col"
      onSubmit={(e) => {
        e.preventDefault();
        if (!valid) return;
        setSaveError(null);
        onSave(fields).catch((failure: unknown) => setSaveError(errorText(failure)));
      }}
    >
      <div className="flex-1 space-y-3 px-5 py-4">
        <Field label="Name">
          <input
            data-autofocus
            aria-label="Name"
            value={fields.name}
            placeholder="My MCP Server"
            onChange={(e) => setFields({ ...fields, name: e.target.value })}
            className={inputClass}
          />
        </Field>
        <Field label="Command">
          <input
            aria-label="Command"
            value={fields.command}
            placeholder="npx or uvx"
            onChange={(e) => setFields({ ...fields, command: e.target.value })}
            className={`${inputClass} font-mono`}
          />
        </Field>
        <Field label="Arguments">
          <input
            aria-label="Arguments"
            value={fields.args}
            placeholder="-y @modelcontextprotocol/server-filesystem /path"
            onChange={(e) => setFields({ ...fields, args: e.target.value })}
            className={`${inputClass} font-mono`}
          />
        </Field>
        <ErrorLine text={saveError} />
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

export const ToolsTab = () => {
  const [editing, setEditing] = useState<McpServerConfig | "new" | null>(null);
  const [servers, setServers] = useState<McpServerConfig[]>([]);
  const [connected, setConnected] = useState<Record<string, number | true>>({});
  const [connecting, setConnecting] = useState<string | null>(null);
  const [key, setKey] = useState("");
  const [saved, setSaved] = useState(false);
  const [keyError, setKeyError] = useState<string | null>(null);
  // The last failed connect, disconnect or removal of a server.
  const [serverError, setServerError] = useState<string | null>(null);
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
    const saved = await getSetting("jina_api_key");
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
    setServerError(null);
    try {
      const tools = await connectMcpServer(server);
      setConnected((prev) => ({ ...prev, [server.id]: tools.length }));
    } catch (error) {
      console.error(`Failed to connect MCP server ${server.name}:`, error);
      setServerError(errorText(error));
    } finally {
      setConnecting(null);
    }
  };
  const disconnect = async (server: McpServerConfig) => {
    setServerError(null);
    try {
      await disconnectMcpServer(server.id);
    } catch (error) {
      setServerError(errorText(error));
      return;
    }
    setConnected((prev) => {
      const next = { ...prev };
      delete next[server.id];
      return next;
    });
  };
  const save = async (fields: McpFormFields) => {
    const server = buildMcpServer(fields, editing === "new" ? null : editing);
    await updateSavedMcpServers((servers) =>
      servers.some((s) => s.id === server.id)
        ? servers.map((s) => (s.id === server.id ? server : s))
        : [...servers, server],
    );
    setEditing(null);
    await reloadServers();
  };
  const remove = async (server: McpServerConfig) => {
    setServerError(null);
    try {
      await mcp.removeMcpServer(server);
    } catch (error) {
      console.error(`Failed to remove MCP server ${server.name}:`, error);
      setServerError(errorText(error));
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
            onClick={() => {
              setKeyError(null);
              void setSetting("jina_api_key", key.trim()).then(
                () => {
                  setSaved(true);
                  setTimeout(() => setSaved(false), 2000);
                },
                (failure: unknown) => setKeyError(errorText(failure)),
              );
            }}
          >
            {saved ? "Saved!" : "Save"}
          </Button>
        </div>
        <ErrorLine text={keyError} />
        <p className="mt-1.5 text-xs text-muted-foreground">Get a free key at jina.ai</p>
      </Section>
      <Section
        title="MCP Servers"
        text="Connect external tool servers via the Model Context Protocol"
        action={
          servers.length > 0 ? (
            <Button onClick={() => setEditing("new")}>
              <Plus className="size-3.5" /> Add
            </Button>
          ) : undefined
        }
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
                <li
                  key={server.id}
                  className="flex items-start gap-3 rounded-lg border border-border bg-card p-3 text-sm"
                >
                  <Server className="mt-0.5 size-4 text-muted-foreground" />
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span className="font-medium">{server.name}</span>
                      {state !== undefined ? (
                        <span
                          data-testid="mcp-status"
                          className="inline-flex items-center gap-1 rounded-full bg-green-500/10 px-1.5 py-0.5 text-[0.65rem] font-medium text-green-800 dark:text-green-400"
                        >
                          <span aria-hidden="true" className="size-1.5 rounded-full bg-green-500" />
                          Connected
                        </span>
                      ) : (
                        <span
                          data-testid="mcp-status"
                          className="rounded-full bg-muted px-1.5 py-0.5 text-[0.65rem] text-muted-foreground"
                        >
                          Disconnected
                        </span>
                      )}
                      {typeof state === "number" && state > 0 && (
                        <span className="text-xs text-muted-foreground">{state} tools</span>
                      )}
                    </div>
                    <div className="truncate font-mono text-xs text-muted-foreground" title={commandLine(server)}>
                      {commandLine(server)}
                    </div>
                  </div>
                  <IconButton aria-label={`Edit ${server.name}`} onClick={() => setEditing(server)}>
                    <Edit2 className="size-3.5" />
                  </IconButton>
                  {state !== undefined ? (
                    <Button onClick={() => void disconnect(server)}>Disconnect</Button>
                  ) : (
                    <Button disabled={connecting === server.id} onClick={() => void connect(server)}>
                      {connecting === server.id ? (
                        <Loader2 className="size-3.5 animate-spin" />
                      ) : (
                        <Check className="size-3.5" />
                      )}{" "}
                      Connect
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
        <ErrorLine text={serverError} />
      </Section>
      <SidePanel
        stacked
        open={editing !== null}
        onClose={() => setEditing(null)}
        title={editing === "new" ? "New MCP Server" : "Edit MCP Server"}
        description={
          editing === "new"
            ? "Connect an external tool server via the Model Context Protocol."
            : "Update the server connection details."
        }
      >
        {editing !== null && (
          <McpServerForm
            key={editing === "new" ? "new" : editing.id}
            editing={editing === "new" ? null : editing}
            onCancel={() => setEditing(null)}
            onSave={save}
          />
        )}
      </SidePanel>
    </>
  );
};
