import { invoke } from "./index";

interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

// A newer version that the update server offers.
export class Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string | null;
  readonly body: string | null;
  private readonly rid: number;

  constructor(info: UpdateInfo) {
    this.rid = info.rid;
    this.version = info.version;
    this.currentVersion = info.currentVersion;
    this.date = info.date;
    this.body = info.body;
  }

  // Resolves once the verified package has replaced the program; restart to use it.
  downloadAndInstall(): Promise<void> {
    return invoke<void>("plugin:updater|download_and_install", { rid: this.rid });
  }
}

// The offered update, or null when no newer version is offered.
export const check = async (): Promise<Update | null> => {
  const info = await invoke<UpdateInfo | null>("plugin:updater|check");
  return info ? new Update(info) : null;
};
