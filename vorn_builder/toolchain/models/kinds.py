"""What a model is for, from its GGUF header: chat, embedding, reranking or vision.

- An embedding model turns text into vectors (``/v1/embeddings``): its header names a
  pooling of the tokens' states (mean, first token, last token), or its architecture is
  an encoder that writes no text (BERT and its kin).
- A reranker scores a document against a query (``/v1/rerank``): its header names rank
  pooling, or a classifier head with one output (the relevance score).
- A vision model is a chat model with a projector file that turns images into its
  tokens; a projector alone (``general.type`` "mmproj") is no model.
- Every other model writes text: a chat model.
"""

from __future__ import annotations

from .record import GgufFacts, ModelError

CHAT = "chat"
EMBEDDING = "embedding"
RERANKING = "reranking"
VISION = "vision"
KINDS = (CHAT, EMBEDDING, RERANKING, VISION)
# The kinds that answer chat requests (a vision model takes text alone too).
CHAT_KINDS = (CHAT, VISION)
# The pooling types of the engine's GGUF files.
POOLING_NONE = 0
POOLING_RANK = 4
# Encoders: they give every token a state and write no text.
ENCODER_ARCHITECTURES = frozenset(
    ("bert", "modern-bert", "nomic-bert", "nomic-bert-moe", "neo-bert", "jina-bert-v2", "jina-bert-v3", "eurobert",
     "t5encoder")
)
PROJECTOR_TYPE = "mmproj"
# What each kind is for, as a line says it.
USES = {
    CHAT: "chat (/v1/chat/completions)",
    EMBEDDING: "embeddings: vectors for search and retrieval (/v1/embeddings)",
    RERANKING: "reranking: ordering documents by their relevance to a query (/v1/rerank)",
    VISION: "chat about text and images (/v1/chat/completions)",
}


def is_projector(facts: GgufFacts) -> bool:
    return facts.gguf_type == PROJECTOR_TYPE or facts.architecture == "clip"


def kind_of(facts: GgufFacts, projector: bool = False) -> str:
    """The kind of the model whose header gave ``facts``; ``projector``: it has a vision
    projector file beside it."""
    if facts.pooling_type == POOLING_RANK or facts.classifier_labels == 1:
        return RERANKING
    if facts.pooling_type not in (None, POOLING_NONE) or facts.architecture in ENCODER_ARCHITECTURES:
        return EMBEDDING
    return VISION if projector else CHAT


def refusal(facts: GgufFacts, what: str) -> str | None:
    """Why the engine cannot serve the model ``what`` as its makers meant it, in one
    line; None when it can."""
    if is_projector(facts):
        return (f"{what} is a vision projector, not a model: it is installed with the vision model it belongs to"
                " (from the same repository)")
    if facts.classifier_labels is not None and facts.classifier_labels > 1 and facts.pooling_type != POOLING_RANK:
        return (f"{what} is a text classifier ({facts.classifier_labels} labels): the server has no endpoint"
                " that gives its labels")
    if kind_of(facts) == RERANKING and facts.architecture in ENCODER_ARCHITECTURES and (facts.token_types or 0) >= 2:
        return (f"{what} is a cross-encoder that marks the document with a second token type, which the engine"
                " cannot take yet (it gives every token the first): its scores would be wrong, so it is not served")
    return None


def check_servable(facts: GgufFacts, what: str) -> None:
    """ModelError with the line of ``refusal`` when the model cannot be served rightly."""
    line = refusal(facts, what)
    if line is not None:
        raise ModelError(line)


def chats(kind: object) -> bool:
    """Whether a model of ``kind`` answers chat requests (one recorded without a kind, by an
    earlier release, was served as a chat model)."""
    return kind is None or kind in CHAT_KINDS


def not_for_chat(name: str, kind: str | None) -> str | None:
    """The line that refuses a chat with model ``name`` of ``kind``; None for a chat model."""
    if chats(kind):
        return None
    article = "an" if kind[0] in "aeiou" else "a"
    return f"{name} is {article} {kind} model, for {USES.get(kind, kind)}: it does not chat; name a chat model with --model"
