// Path operations the tool executors and screens share; they work on text only.

export const normalizeSlashes = (path: string): string => path.replace(/\\/g, "/");

export const isAbsolutePath = (path: string): boolean => {
  const p = normalizeSlashes(path);
  return p.startsWith("/") || /^[A-Za-z]:\//.test(p) || p.startsWith("//");
};

export const joinPath = (folder: string, path: string): string => {
  if (!path) return folder;
  if (!folder) return path;
  return `${folder.replace(/\/+$/, "")}/${path.replace(/^\/+/, "")}`;
};

export const resolveToolPath = (path: string, workspace: string): string =>
  isAbsolutePath(path) ? normalizeSlashes(path) : joinPath(normalizeSlashes(workspace), normalizeSlashes(path));

// Resolves "." and ".." so that "/w/../etc" compares as "/etc"; drive and UNC paths compare case-insensitively.
export const comparablePath = (path: string): string => {
  const p = normalizeSlashes(path);
  let prefix = "";
  let rest = p;
  const drive = /^([A-Za-z]:)\//.exec(p);
  if (drive) {
    prefix = drive[1];
    rest = p.slice(2);
  } else if (p.startsWith("//")) {
    prefix = "/";
    rest = p.slice(1);
  }
  const absolute = rest.startsWith("/");
  const segments: string[] = [];
  for (const segment of rest.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") {
      if (segments.length > 0 && segments[segments.length - 1] !== "..") segments.pop();
      else if (!absolute) segments.push("..");
      continue;
    }
    segments.push(segment);
  }
  const joined = `${prefix}${absolute ? "/" : ""}${segments.join("/")}`;
  const result = joined.length > 1 ? joined.replace(/\/+$/, "") : joined;
  return drive || p.startsWith("//") ? result.toLowerCase() : result;
};

export const isInsideWorkspace = (resolvedPath: string, workspace: string): boolean => {
  const path = comparablePath(resolvedPath);
  const root = comparablePath(workspace);
  if (path === root) return true;
  return path.startsWith(root.endsWith("/") ? root : `${root}/`);
};

export const baseName = (path: string): string => {
  const trimmed = normalizeSlashes(path).replace(/\/+$/, "");
  const segments = trimmed.split("/").filter(Boolean);
  return segments.length > 0 ? segments[segments.length - 1] : path;
};
