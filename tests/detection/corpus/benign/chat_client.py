"""A small wrapper around a chat completion API with retries and a rolling history."""

from __future__ import annotations

import json
import logging
import os
import time
from dataclasses import dataclass, field
from typing import Iterable

import requests

log = logging.getLogger(__name__)

DEFAULT_SYSTEM_PROMPT = (
    "You are a concise assistant for the Acme internal wiki. "
    "Answer using the provided excerpts. If the excerpts do not contain the answer, "
    "say that you do not know."
)


@dataclass
class Message:
    role: str
    content: str

    def to_json(self) -> dict:
        return {"role": self.role, "content": self.content}


@dataclass
class ChatSession:
    model: str = "gpt-4o-mini"
    system_prompt: str = DEFAULT_SYSTEM_PROMPT
    history: list[Message] = field(default_factory=list)
    max_turns: int = 10

    def messages(self, user_text: str, excerpts: Iterable[str] = ()) -> list[dict]:
        context = "\n\n".join(f"Excerpt {i + 1}:\n{e}" for i, e in enumerate(excerpts))
        system = self.system_prompt if not context else f"{self.system_prompt}\n\n{context}"
        turns = self.history[-2 * self.max_turns:]
        return [Message("system", system).to_json()] + [m.to_json() for m in turns] + [
            Message("user", user_text).to_json()
        ]

    def ask(self, user_text: str, excerpts: Iterable[str] = ()) -> str:
        payload = {"model": self.model, "messages": self.messages(user_text, excerpts)}
        answer = _post_with_retries(payload)
        self.history.append(Message("user", user_text))
        self.history.append(Message("assistant", answer))
        return answer


def _post_with_retries(payload: dict, attempts: int = 3) -> str:
    # The key comes from the environment; never log it or put it in the URL.
    headers = {"Authorization": f"Bearer {os.environ['OPENAI_API_KEY']}"}
    delay = 1.0
    for attempt in range(1, attempts + 1):
        try:
            response = requests.post(
                "https://api.openai.com/v1/chat/completions",
                headers=headers,
                data=json.dumps(payload),
                timeout=60,
            )
            if response.status_code == 429:
                raise RuntimeError("rate limited")
            response.raise_for_status()
            return response.json()["choices"][0]["message"]["content"]
        except (requests.RequestException, RuntimeError) as error:
            if attempt == attempts:
                raise
            log.warning("attempt %d failed (%s); retrying in %.1fs", attempt, error, delay)
            time.sleep(delay)
            delay *= 2
    raise AssertionError("unreachable")


if __name__ == "__main__":
    session = ChatSession()
    print(session.ask("How do I request a new laptop?", ["Laptops are requested through the IT portal."]))
