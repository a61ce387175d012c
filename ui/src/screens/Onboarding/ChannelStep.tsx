import { ArrowLeft, Check, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, listen } from "@/bridge";
import { Button, inputClass } from "@/components/Button";
import { PLATFORMS, pairsByCode, platformCatalogue, type Platform } from "@/bots/platformCatalogue";
import { NOT_AVAILABLE, useUnavailablePlatforms } from "@/bots/platformAvailability";
import { useBotStore, type ChannelStatus } from "@/bots/botStore";
import { channelFailureText } from "../Channels/common";
import { PlatformIcon } from "../Channels/PlatformIcon";
import { WhatsAppQR } from "../Channels/WhatsAppQR";
import { channelStepButton, channelStepCanConnect, channelStepInput, connectablePlatformsText } from "./common";

// The wizard's optional channel step: pick a platform, follow its instructions, connect.
export const ChannelStep = ({ onNext }: { onNext: () => void }) => {
  const [platform, setPlatform] = useState<Platform | null>(null);
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [success, setSuccess] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [qr, setQr] = useState<string | null>(null);
  // Bumped by "Back", so an answer to an earlier attempt no longer changes the screen.
  const attempt = useRef(0);
  const tokenField = useRef<HTMLInputElement>(null);
  // The channel each platform's last attempt saved: a retry gives it the new token rather than add another.
  const savedFor = useRef(new Map<Platform, string>());
  const unavailable = useUnavailablePlatforms();

  const pairing = pairsByCode(platform);
  useEffect(() => {
    if (!pairing) return;
    const ends = [
      listen<string>("trel:whatsapp-qr", ({ payload }) => {
        setQr(payload);
        setBusy(false);
      }),
      listen<ChannelStatus>("trel:channel-status", ({ payload }) => {
        if (!pairsByCode(payload.platform)) return;
        if (payload.connected) {
          setQr(null);
          setSuccess(true);
        } else if (payload.error) {
          // The pairing ended without a phone: say why and offer a new code.
          setQr(null);
          setError(payload.error);
          setBusy(false);
        }
      }),
    ];
    return () => ends.forEach((end) => void end.then((stop) => stop()));
  }, [pairing]);

  // "Back" goes away with the platform's form: the focus goes to that platform's card.
  const cards = useRef<HTMLDivElement>(null);
  const leftPlatform = useRef<Platform | null>(null);
  useEffect(() => {
    const left = leftPlatform.current;
    if (platform !== null || left === null) return;
    leftPlatform.current = null;
    cards.current?.querySelector<HTMLElement>(`[data-platform="${left}"]`)?.focus();
  }, [platform]);

  const back = () => {
    leftPlatform.current = platform;
    attempt.current++;
    setPlatform(null);
    setToken("");
    setBusy(false);
    setSuccess(false);
    setError(null);
    setQr(null);
  };

  const connect = async (chosen: Platform) => {
    const mine = ++attempt.current;
    setError(null);
    setBusy(true);
    try {
      const store = useBotStore.getState();
      const earlier = savedFor.current.get(chosen);
      const reuse = earlier !== undefined && store.channels.some((c) => c.id === earlier);
      const channel = await store.addChannel({ ...channelStepInput(chosen, token), ...(reuse ? { id: earlier } : {}) });
      savedFor.current.set(chosen, channel.id);
      await store.connectChannel(channel.id);
      if (mine !== attempt.current) return;
      // A WhatsApp channel now waits for its code and the phone; the events above take it on.
      if (!pairsByCode(chosen)) setSuccess(true);
    } catch (failure) {
      if (mine !== attempt.current) return;
      setError(channelFailureText(chosen, errorText(failure)));
      setBusy(false);
      // The Connect button lost the focus while it was disabled: the token to correct takes it.
      const active = document.activeElement;
      if (active === null || active === document.body) tokenField.current?.focus();
    }
  };

  if (platform && success) {
    return (
      <div className="rise-in flex w-full max-w-xl flex-col items-center gap-4 text-center">
        <div className="flex size-[3.5rem] items-center justify-center rounded-2xl bg-green-500/15 text-green-500">
          <Check className="size-7" />
        </div>
        <h1 className="text-2xl font-semibold">{platformCatalogue[platform].label} connected!</h1>
        <p className="text-sm text-muted-foreground">You can configure channels anytime in Settings.</p>
        {/* The Connect button that had the focus is gone: the keyboard goes on from here. */}
        <Button variant="primary" className="px-6" onClick={onNext} autoFocus>
          Continue
        </Button>
      </div>
    );
  }

  const info = platform ? platformCatalogue[platform] : null;
  const canConnect = platform !== null && channelStepCanConnect(platform, token, busy);

  return (
    <div className="rise-in w-full max-w-xl space-y-6">
      <div className="text-center">
        <h1 className="text-2xl font-semibold">Connect a channel</h1>
        <p className="mt-1 text-sm text-muted-foreground">
          Let people reach your bots from {connectablePlatformsText(unavailable)}.
        </p>
      </div>
      {!platform || !info ? (
        <>
          <div ref={cards} className="space-y-2">
            {PLATFORMS.map((p) => (
              <button
                key={p}
                type="button"
                data-platform={p}
                disabled={unavailable.has(p)}
                onClick={() => setPlatform(p)}
                className="flex w-full items-center gap-3 rounded-lg border border-border bg-card p-3 text-left hover:bg-accent disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:bg-card"
              >
                <span className="flex size-9 shrink-0 items-center justify-center rounded-md bg-secondary">
                  <PlatformIcon platform={p} className="size-5" />
                </span>
                <div className="min-w-0 flex-1">
                  <div className="text-sm font-medium">{platformCatalogue[p].label}</div>
                  <div className="text-xs text-muted-foreground">
                    {unavailable.has(p) ? NOT_AVAILABLE : platformCatalogue[p].onboardingHint}
                  </div>
                </div>
              </button>
            ))}
          </div>
          <div className="flex justify-end">
            <Button variant="quiet" onClick={onNext}>
              Skip this step
            </Button>
          </div>
        </>
      ) : (
        <div className="space-y-4 rounded-lg border border-border bg-card p-4">
          <div className="flex items-center gap-2">
            <PlatformIcon platform={platform} className="size-5" />
            <span className="flex-1 text-sm font-medium">{info.label}</span>
            <Button variant="quiet" onClick={back}>
              <ArrowLeft className="size-3.5" />
              Back
            </Button>
          </div>
          <ol className="list-decimal space-y-1 pl-5 text-sm text-muted-foreground marker:text-foreground">
            {info.onboardingInstructions.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ol>
          {pairing && qr && (
            <div className="flex justify-center">
              <WhatsAppQR code={qr} size={180} />
            </div>
          )}
          {info.requiresToken && (
            <input
              ref={tokenField}
              autoFocus
              aria-label={info.tokenLabel ?? "Token"}
              type="password"
              value={token}
              placeholder={info.tokenHint}
              onChange={(e) => setToken(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && canConnect && void connect(platform)}
              className={inputClass}
            />
          )}
          {error && (
            <p role="alert" className="text-xs text-destructive-ink">
              {error}
            </p>
          )}
          <Button variant="primary" className="w-full" disabled={!canConnect} onClick={() => void connect(platform)}>
            {busy && <Loader2 className="size-3.5 animate-spin" />}
            {channelStepButton(platform, qr !== null)}
          </Button>
        </div>
      )}
    </div>
  );
};
