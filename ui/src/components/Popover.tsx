import * as Popover from "@radix-ui/react-popover";
import type { KeyboardEvent } from "react";

// Tab moves on past the popover's edges, as in the page around it, rather than round inside it.
const passTab = (event: KeyboardEvent) => {
  if (event.key === "Tab") event.stopPropagation();
};

// A popover beside its trigger in the page, on the side it is given. It stays open while the focus
// is elsewhere and, closing, leaves the focus where a choice put it; Escape and a press outside it
// close it.
export const PopoverContent = ({ children, ...props }: Popover.PopoverContentProps) => (
  <Popover.Content
    avoidCollisions={false}
    onFocusOutside={(event) => event.preventDefault()}
    onCloseAutoFocus={(event) => event.preventDefault()}
    {...props}
  >
    <div className="contents" onKeyDown={passTab}>
      {children}
    </div>
  </Popover.Content>
);
