"""Inference: text generation, embeddings and ranking through the configured
providers or local models."""

from __future__ import annotations

from typing import Any, Iterable, Mapping, Sequence

from ._session import Scope


class Inference:
    """Model inference (`db.inference`). `model` names a catalog model or a
    provider model such as "openai:gpt-4o-mini"."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def generate(self, model: str, prompt: str | None = None, *,
                 messages: Sequence[Mapping[str, Any]] | None = None, **options: Any) -> dict[str, Any]:
        """A chat completion for `prompt` or `messages`; `options` are further
        request fields (max_tokens, temperature, stop, tools, ...). The
        answer's text is ``result["choices"][0]["message"]["content"]``."""
        request = {"prompt": prompt, "messages": None if messages is None else list(messages), **options}
        return self._scope.run("inference_generate", model=model,
                               request={k: v for k, v in request.items() if v is not None})

    def generate_text(self, model: str, prompt: str, **options: Any) -> str:
        """The text of the first choice of a completion for `prompt`."""
        choices = self.generate(model, prompt, **options)["choices"]
        return choices[0]["message"]["content"] if choices else ""

    def embed(self, model: str, input: str | Iterable[str], **options: Any) -> list[list[float]]:
        """One embedding per input text (a single text gives a list of one)."""
        texts: str | list[str] = input if isinstance(input, str) else list(input)
        data = self._scope.run("inference_embed", model=model, request={"input": texts, **options})
        return [item["embedding"] for item in sorted(data["data"], key=lambda item: item["index"])]

    def rank(self, model: str, query: str, passages: Iterable[str]) -> dict[str, Any]:
        """The `passages` ranked by relevance to `query`, with their scores."""
        return self._scope.run("inference_rank", model=model, request={"query": query, "passages": list(passages)})

    def tokenize(self, model: str, text: str, *, add_special: bool = False) -> Any:
        """The token ids of `text` for `model` (with the special tokens when `add_special`)."""
        return self._scope.run("inference_tokenize", model=model, text=text, add_special=add_special)

    def detokenize(self, model: str, ids: Iterable[int]) -> Any:
        """The text of the token ids `ids` for `model`."""
        return self._scope.run("inference_detokenize", model=model, ids=list(ids))

    def models(self) -> list[dict[str, Any]]:
        """The model catalog."""
        return list(self._scope.run("inference_models_list")["items"])

    def local_models(self) -> Any:
        """The models downloaded into the local models directory."""
        return self._scope.run("inference_models_local")

    def pull(self, model: str) -> Any:
        """Downloads a local model into the models directory."""
        return self._scope.run("inference_models_pull", model=model)

    def capability(self, model: str) -> Any:
        """What a model can do (generate, embed, rank, tokenize) and its limits."""
        return self._scope.run("inference_model_capability", model=model)

    def unload(self, model: str | None = None) -> Any:
        """Frees a loaded local model (every one when `model` is None)."""
        return self._scope.run("inference_unload", model=model)

    def cache_status(self) -> Any:
        """The local models loaded in memory and what they hold."""
        return self._scope.run("inference_cache_status")

    def status(self) -> Any:
        """Each provider's readiness: key present, base address, feature enabled."""
        return self._scope.run("inference_status")
