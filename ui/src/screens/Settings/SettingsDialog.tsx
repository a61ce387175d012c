import * as Tabs from "@radix-ui/react-tabs";
import { Cpu, MessageSquare, Shield, SlidersHorizontal, Wrench } from "lucide-react";
import { SidePanel } from "@/components/SidePanel";
import { ChannelList } from "../Channels/ChannelList";
import { MountAllowlistEditor } from "../Security/MountAllowlistEditor";
import { SenderGroupList } from "../SenderGroups/SenderGroupList";
import { GeneralTab } from "./GeneralTab";
import { ProvidersTab } from "./ProvidersTab";
import { ToolsTab } from "./ToolsTab";
import type { SettingsTab } from "./common";

export { PRODUCT_PAGE } from "./GeneralTab";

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
    <Tabs.Root
      value={TABS.some((t) => t.value === tab) ? tab : "providers"}
      onValueChange={(v) => onTabChange(v as SettingsTab)}
    >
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
