import { create } from "zustand";
import { invoke, listen } from "@/bridge";

// The user works in one page at a time. A page claims its place when it starts and when the user
// takes it back; the backend numbers the claims and tells every page of each. The page in use is
// the one of the latest claim: another page keeps what it shows (and its unsent text) readable,
// and changes nothing until it is taken back.

export interface PageClaim {
  page: number;
  generation: number;
}

interface PageInUseState {
  // False once another page has claimed the place after this one.
  inUseHere: boolean;
  // Makes this page the one in use; resolves once the backend has numbered the claim.
  claim(): Promise<void>;
}

// This page's id, as the backend answered its first claim, and the latest claim heard of.
let mine: number | null = null;
let latest: PageClaim | null = null;
let listening: Promise<unknown> | null = null;

export const usePageInUse = create<PageInUseState>()((set) => {
  // Claims may be heard of out of order (the event of a claim can come before its answer): the
  // one with the highest number decides.
  const heard = (claim: PageClaim) => {
    if (latest && claim.generation <= latest.generation) return;
    latest = claim;
    set({ inUseHere: mine !== null && latest.page === mine });
  };
  return {
    inUseHere: true,
    claim: async () => {
      listening ??= listen<PageClaim>("trel:page-claimed", ({ payload }) => heard(payload));
      await listening;
      const answer = await invoke<PageClaim>("claim_page");
      mine = answer.page;
      // The answer may come after the event of a later claim: this page is then not in use.
      if (latest && latest.generation >= answer.generation) set({ inUseHere: latest.page === mine });
      else heard(answer);
    },
  };
});

// Whether this page may change what is saved now.
export const pageInUse = (): boolean => usePageInUse.getState().inUseHere;
