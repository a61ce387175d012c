import type { ProviderClient } from "@/providers/types";

const TITLE_SYSTEM_PROMPT =
  "You generate very short conversation titles. Respond with ONLY the title, nothing else. 3-5 words max.";

export const fallbackTitle = (userMessage: string): string => {
  const chars = [...userMessage];
  return chars.length <= 40 ? userMessage : `${chars.slice(0, 40).join("")}…`;
};

const head = (text: string, count: number): string => [...text].slice(0, count).join("");

// One extra model call; never rejects, falling back to the cut first message.
export const generateTitle = async ({
  provider,
  model,
  userMessage,
  assistantMessage,
}: {
  provider: ProviderClient;
  model: string;
  userMessage: string;
  assistantMessage: string;
}): Promise<string> => {
  let collected = "";
  try {
    await provider.stream({
      model,
      systemPrompt: TITLE_SYSTEM_PROMPT,
      messages: [
        {
          role: "user",
          content: `Generate a very short title (3-5 words, no quotes, no punctuation at the end) for this conversation:\n\nUser: ${head(userMessage, 200)}\nAssistant: ${head(assistantMessage, 200)}`,
        },
      ],
      onEvent: (event) => {
        if (event.type === "text_delta") collected += event.delta;
      },
    });
  } catch {
    return fallbackTitle(userMessage);
  }
  const title = collected.trim().replace(/^["']/, "").replace(/["']$/, "").trim();
  if (!title || [...title].length > 60) return fallbackTitle(userMessage);
  return title;
};
