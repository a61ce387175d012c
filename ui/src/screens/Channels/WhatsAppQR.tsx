import QRCode from "qrcode";
import { useEffect, useRef } from "react";

// Draws the pairing code the WhatsApp service sends, for the phone to scan.
export const WhatsAppQR = ({ code, size = 200 }: { code: string; size?: number }) => {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!canvas.current || !code) return;
    QRCode.toCanvas(canvas.current, code, {
      width: size,
      margin: 1,
      errorCorrectionLevel: "M",
      color: { dark: "#000000", light: "#FFFFFF" },
    }).catch((error: unknown) => console.error("[WhatsAppQR] failed to render QR code:", error));
  }, [code, size]);
  return (
    <div className="flex flex-col items-center gap-2">
      <canvas
        ref={canvas}
        style={{ width: size, height: size, imageRendering: "pixelated" }}
        className="rounded-sm border border-border"
      />
      <span className="text-xs text-muted-foreground">Scan with WhatsApp on your phone</span>
    </div>
  );
};
