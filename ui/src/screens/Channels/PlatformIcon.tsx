import { Circle, Hash, MessageCircle, Smartphone, type LucideIcon } from "lucide-react";
import { platformInfo, type PlatformIconName } from "@/bots/platformCatalogue";

const ICONS: Record<PlatformIconName, LucideIcon> = {
  hash: Hash,
  "message-circle": MessageCircle,
  smartphone: Smartphone,
};

// A platform's icon as a vector drawing; an unknown platform gets a neutral one.
export const PlatformIcon = ({ platform, className }: { platform: string; className?: string }) => {
  const info = platformInfo(platform);
  const Icon = info ? ICONS[info.icon] : Circle;
  return <Icon aria-hidden className={className} />;
};
