import type { SenderGroup } from "@/bots/senderGroups";
import { GroupPicker } from "../SenderGroups/GroupPicker";
import type { FormStepProps } from "./BotFormParts";

interface AccessStepProps extends FormStepProps {
  groups: SenderGroup[];
  onNewGroup: () => void;
}

// Who may message the bot: the sender groups it answers.
export const AccessStep = ({ form, edit, groups, onNewGroup }: AccessStepProps) => (
  <GroupPicker
    groups={groups}
    selectedGroupIds={form.senderGroupIds}
    onChange={(ids) => edit((f) => ({ ...f, senderGroupIds: ids }))}
    emptyText="No sender groups yet. Create one to restrict access."
    onOpenSettings={onNewGroup}
  />
);
