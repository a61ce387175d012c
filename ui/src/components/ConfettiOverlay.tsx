import { useEffect, useMemo, useState } from "react";
import { createPortal } from "react-dom";

type Variant = "burst" | "celebration";

const SETTINGS = {
  burst: {
    count: 60,
    life: 2500,
    x: [5, 95],
    delay: [0, 400],
    drift: [-20, 20],
    rot: [-180, 180],
    spin: [-360, 360],
    fall: [1000, 1600],
    w: [6, 12],
    h: [10, 20],
  },
  celebration: {
    count: 40,
    life: 3500,
    x: [10, 90],
    delay: [0, 800],
    drift: [-30, 30],
    rot: [-120, 120],
    spin: [-240, 240],
    fall: [1800, 2800],
    w: [5, 10],
    h: [8, 16],
  },
} as const;

const COLORS = [
  "var(--primary)",
  "oklch(0.78 0.17 85)",
  "oklch(0.72 0.15 160)",
  "oklch(0.82 0.16 50)",
  "oklch(0.74 0.19 330)",
  "oklch(0.75 0.14 230)",
  "oklch(0.69 0.2 25)",
  "oklch(0.77 0.16 110)",
  "oklch(0.80 0.13 260)",
  "oklch(0.84 0.16 70)",
];
const SHAPES = ["rect", "rect", "square", "circle"] as const;

const between = ([a, b]: readonly [number, number]) => a + Math.random() * (b - a);
const pick = <T,>(list: readonly T[]): T => list[Math.floor(Math.random() * list.length)];

export const ConfettiOverlay = ({ variant = "burst" }: { variant?: Variant }) => {
  const s = SETTINGS[variant];
  const [alive, setAlive] = useState(true);
  const pieces = useMemo(
    () =>
      Array.from({ length: s.count }, () => {
        const shape = pick(SHAPES);
        const w = between(s.w);
        return {
          x: between(s.x),
          delay: between(s.delay),
          drift: between(s.drift),
          rot: between(s.rot),
          spin: between(s.spin),
          fall: between(s.fall),
          w,
          h: shape === "rect" ? between(s.h) : w,
          radius: shape === "rect" ? "1px" : shape === "square" ? "2px" : "50%",
          color: pick(COLORS),
        };
      }),
    [s],
  );
  useEffect(() => {
    const timer = setTimeout(() => setAlive(false), s.life);
    return () => clearTimeout(timer);
  }, [s.life]);
  if (!alive) return null;
  // Drawn into the body: inside a moving (transformed) step a fixed layer would take the step's box.
  return createPortal(
    <div className="pointer-events-none fixed inset-0 z-[100] overflow-hidden" aria-hidden data-testid="confetti">
      {pieces.map((p, i) => (
        <span
          key={i}
          className="absolute top-[-20px] block"
          style={{
            left: `${p.x}%`,
            width: p.w,
            height: p.h,
            background: p.color,
            borderRadius: p.radius,
            boxShadow: "inset 0 0 0 1px rgba(255,255,255,0.25), 0 1px 2px rgba(0,0,0,0.15)",
            animation: `confetti-fall ${p.fall || 1400}ms cubic-bezier(.2, 0, .8, 1) ${p.delay}ms both`,
            ["--drift" as string]: `${p.drift}px`,
            ["--rot" as string]: `${p.rot}deg`,
            ["--spin" as string]: `${p.rot + p.spin}deg`,
          }}
        />
      ))}
    </div>,
    document.body,
  );
};
