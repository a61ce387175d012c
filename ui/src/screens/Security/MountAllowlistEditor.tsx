import { FolderOpen, Lock, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "@/bridge";
import { Button, IconButton, inputClass } from "@/components/Button";
import { pushMountAllowlist, type MountAllowlistSetting } from "@/bots/senderGroups";
import { getSetting, setSetting } from "@/db/settings";
import { addPattern, addRoot, removePattern, removeRoot, rootDescription } from "./common";

// The folders bots may use and the private names they never open, saved and handed to the backend.
export const MountAllowlistEditor = () => {
  // Until the stored list has been read, nothing can be changed: a change made from the default list
  // would be overwritten by the read, or would overwrite the stored folders with it.
  const [list, setList] = useState<MountAllowlistSetting | null>(null);
  // The list as last changed, for changes made before the page draws the one before.
  const latest = useRef<MountAllowlistSetting | null>(null);
  const [folder, setFolder] = useState("");
  const [pattern, setPattern] = useState("");
  // A change that failed to save or to reach the backend, shown in the section it was made in.
  const [failure, setFailure] = useState<{ section: "roots" | "patterns"; text: string } | null>(null);

  useEffect(() => {
    let live = true;
    getSetting("mount_allowlist").then(
      (stored) => {
        if (!live || latest.current) return;
        latest.current = stored;
        setList(stored);
      },
      (error: unknown) => live && setFailure({ section: "roots", text: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  // A removal takes its button away: the focus goes to the Remove button now in its place (else the
  // one before it, else the section's input).
  const roots = useRef<HTMLElement>(null);
  const patterns = useRef<HTMLElement>(null);
  const focusAfter = useRef<{ section: "roots" | "patterns"; index: number } | null>(null);
  useEffect(() => {
    const target = focusAfter.current;
    if (!target) return;
    focusAfter.current = null;
    const section = (target.section === "roots" ? roots : patterns).current;
    const removes = [...(section?.querySelectorAll<HTMLElement>("[data-remove]") ?? [])];
    (removes[target.index] ?? removes.at(-1) ?? section?.querySelector<HTMLElement>("input"))?.focus();
  }, [list]);
  const remove = (section: "roots" | "patterns", index: number, next: MountAllowlistSetting | null) => {
    if (next) focusAfter.current = { section, index };
    apply(section, next);
  };

  const apply = (section: "roots" | "patterns", next: MountAllowlistSetting | null) => {
    if (!next) return;
    latest.current = next;
    setList(next);
    setFailure(null);
    setSetting("mount_allowlist", next)
      .then(() => pushMountAllowlist(next))
      .catch((error: unknown) => setFailure({ section, text: errorText(error) }));
  };
  const addFolder = () => {
    if (!latest.current) return;
    const next = addRoot(latest.current, folder);
    if (next) setFolder("");
    apply("roots", next);
  };
  const addPrivate = () => {
    if (!latest.current) return;
    const next = addPattern(latest.current, pattern);
    if (next) setPattern("");
    apply("patterns", next);
  };
  const failureIn = (section: "roots" | "patterns") =>
    failure?.section === section && (
      <p role="alert" className="mt-1.5 text-xs text-destructive">
        {failure.text}
      </p>
    );

  return (
    <>
      <section ref={roots} className="border-b border-border px-5 py-4" data-testid="mount-roots">
        <h3 className="text-sm font-semibold">Which folders bots may use</h3>
        <p className="mt-0.5 text-xs text-muted-foreground">
          Bots can only use folders listed here as a workspace, on your machine or in a container. Use{" "}
          <code className="font-mono">*</code> to allow any folder.
        </p>
        <ul className="mt-3 space-y-1">
          {(list?.allowedRoots ?? []).map((root, i) => (
            <li
              key={`${root.path}-${i}`}
              className="flex items-center gap-3 rounded-md border border-border px-3 py-2 text-sm"
            >
              <FolderOpen className="size-4 text-muted-foreground" />
              <div className="min-w-0 flex-1">
                <div className="truncate font-mono">{root.path}</div>
                <div className="text-xs text-muted-foreground">{rootDescription(root)}</div>
              </div>
              <IconButton
                aria-label={`Remove ${root.path}`}
                data-remove
                onClick={() => latest.current && remove("roots", i, removeRoot(latest.current, i))}
              >
                <X className="size-3.5" />
              </IconButton>
            </li>
          ))}
        </ul>
        <div className="mt-2 flex gap-2">
          <input
            aria-label="Folder to allow"
            className={`${inputClass} font-mono`}
            placeholder="/path/to/folder"
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && addFolder()}
            disabled={!list}
          />
          <Button onClick={addFolder} disabled={!list}>
            Add
          </Button>
        </div>
        {failureIn("roots")}
      </section>
      <section ref={patterns} className="px-5 py-4" data-testid="blocked-patterns">
        <h3 className="flex items-center gap-1.5 text-sm font-semibold">
          <Lock className="size-3.5" /> Private files
        </h3>
        <p className="mt-0.5 text-xs text-muted-foreground">
          Bots won't open paths like <code className="font-mono">.env</code>, <code className="font-mono">.ssh</code>,
          keys, or credentials.
        </p>
        <div className="mt-3 flex flex-wrap gap-1.5">
          {(list?.blockedPatterns ?? []).map((p, i) => (
            <span
              key={p}
              className="inline-flex items-center gap-1 rounded-full border border-border bg-muted px-2 py-0.5 font-mono text-xs"
            >
              {p}
              <button
                type="button"
                aria-label={`Remove ${p}`}
                data-remove
                className="text-muted-foreground hover:text-foreground"
                onClick={() => latest.current && remove("patterns", i, removePattern(latest.current, p))}
              >
                x
              </button>
            </span>
          ))}
        </div>
        <div className="mt-2 flex gap-2">
          <input
            aria-label="Private name"
            className={`${inputClass} font-mono`}
            placeholder=".env"
            value={pattern}
            onChange={(e) => setPattern(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && addPrivate()}
            disabled={!list}
          />
          <Button onClick={addPrivate} disabled={!list}>
            Add
          </Button>
        </div>
        {failureIn("patterns")}
      </section>
    </>
  );
};
