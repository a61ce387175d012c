import { BOT_LOG_TAG as TAG } from "./botPrompt";
import { useSenderGroupStore, type SenderGroup, type SenderGroupPolicy } from "./senderGroups";

// The bot tool server's sender groups replace the page's. The backend has saved them
// itself (`saved`), so the page only reads them; else the page saves what it was sent.
export const syncSenderGroups = async (event: { groups: SenderGroupPolicy[]; saved?: boolean }): Promise<void> => {
  if (event.saved) {
    await useSenderGroupStore.getState().loadSenderGroups();
    console.info(`${TAG} sender groups updated via MCP: ${(event.groups ?? []).length} groups`);
    return;
  }
  const groups: SenderGroup[] = (event.groups ?? []).map((g) => ({
    id: g.id,
    name: g.name ?? null,
    senders: (g.sender_identities ?? []).map((id) => ({ id, label: null })),
    builtin: Boolean(g.builtin),
  }));
  await useSenderGroupStore.getState().replaceSenderGroups(groups);
  console.info(`${TAG} sender groups updated via MCP: ${(event.groups ?? []).length} groups`);
};
