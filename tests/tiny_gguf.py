"""A tiny random-weight llama model in GGUF form, made on the spot for tests.

Two layers, 32 wide, grouped-query attention (4 query heads sharing 2 key/value
heads) and a byte vocabulary (<unk>, <s>, </s> and the 256 byte tokens): about
200 KB of f32 tensors, small enough to write in milliseconds and to load and
generate with in a real engine. The weights are random, so the text it writes
is nonsense; it exists to prove that a file goes all the way through.

``make_llama(path, shape, quantisation)`` writes the same recipe at another size
(the benchmarks' model of about a billion parameters, in Q4_0). The file carries a
ChatML chat template, so a server that applies the model's own template can.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

ARCHITECTURE = "llama"
NAME = "tiny-llama"
CONTEXT_LENGTH = 256
EMBEDDING = 32
LAYERS = 2
HEADS = 4
KV_HEADS = 2
FEED_FORWARD = 64
SPECIAL_TOKENS = ("<unk>", "<s>", "</s>")
VOCABULARY = len(SPECIAL_TOKENS) + 256
UNK_ID, BOS_ID, EOS_ID = 0, 1, 2


CHAT_TEMPLATE = (
    "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n"
    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
)


@dataclass(frozen=True)
class LlamaShape:
    layers: int = LAYERS
    embedding: int = EMBEDDING
    heads: int = HEADS
    kv_heads: int = KV_HEADS
    feed_forward: int = FEED_FORWARD
    context_length: int = CONTEXT_LENGTH


TINY = LlamaShape()
# About 1.0 B parameters (the blocks of a 1.1 B model, with the byte vocabulary).
BILLION = LlamaShape(layers=22, embedding=2048, heads=32, kv_heads=4, feed_forward=5632, context_length=4096)


def tensor_shapes(shape: LlamaShape = TINY) -> dict[str, tuple[int, ...]]:
    """Each tensor's name and its shape in row-major (numpy) order; the file
    stores the dimensions reversed, as the engine expects."""
    EMBEDDING, FEED_FORWARD = shape.embedding, shape.feed_forward
    head_dim = EMBEDDING // shape.heads
    kv_width = shape.kv_heads * head_dim
    shapes: dict[str, tuple[int, ...]] = {"token_embd.weight": (VOCABULARY, EMBEDDING)}
    for layer in range(shape.layers):
        block = f"blk.{layer}"
        shapes |= {
            f"{block}.attn_norm.weight": (EMBEDDING,),
            f"{block}.attn_q.weight": (EMBEDDING, EMBEDDING),
            f"{block}.attn_k.weight": (kv_width, EMBEDDING),
            f"{block}.attn_v.weight": (kv_width, EMBEDDING),
            f"{block}.attn_output.weight": (EMBEDDING, EMBEDDING),
            f"{block}.ffn_norm.weight": (EMBEDDING,),
            f"{block}.ffn_gate.weight": (FEED_FORWARD, EMBEDDING),
            f"{block}.ffn_down.weight": (EMBEDDING, FEED_FORWARD),
            f"{block}.ffn_up.weight": (FEED_FORWARD, EMBEDDING),
        }
    shapes |= {"output_norm.weight": (EMBEDDING,), "output.weight": (VOCABULARY, EMBEDDING)}
    return shapes


def parameter_count(model: LlamaShape = TINY) -> int:
    total = 0
    for shape in tensor_shapes(model).values():
        count = 1
        for dimension in shape:
            count *= dimension
        total += count
    return total


def make_tiny_llama(path: Path, *, seed: int = 0) -> Path:
    """Writes the model to `path` (its parent must exist) and returns `path`.
    The same seed gives the same bytes."""
    return make_llama(path, TINY, seed=seed)


def make_llama(
    path: Path, shape: LlamaShape, *, quantised: bool = False, seed: int = 0, writes_on: bool = False
) -> Path:
    """The recipe at ``shape``; ``quantised`` stores the matrices in Q4_0 (gguf's own
    quantiser), the norms and the embedding stay f32. ``writes_on`` makes a model that
    practically never ends an answer by itself: the end-of-text token's output row is
    zero while the others are large, so its logit loses to the best of the rest."""
    import gguf
    import numpy as np

    rng = np.random.default_rng(seed)
    writer = gguf.GGUFWriter(str(path), ARCHITECTURE)
    writer.add_name(NAME)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q4_0 if quantised else gguf.LlamaFileType.ALL_F32)
    writer.add_context_length(shape.context_length)
    writer.add_embedding_length(shape.embedding)
    writer.add_block_count(shape.layers)
    writer.add_feed_forward_length(shape.feed_forward)
    writer.add_head_count(shape.heads)
    writer.add_head_count_kv(shape.kv_heads)
    writer.add_rope_dimension_count(shape.embedding // shape.heads)
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(VOCABULARY)

    tokens = [*SPECIAL_TOKENS, *(f"<0x{value:02X}>" for value in range(256))]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.BYTE] * 256
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores([0.0] * VOCABULARY)
    writer.add_token_types(types)
    writer.add_unk_token_id(UNK_ID)
    writer.add_bos_token_id(BOS_ID)
    writer.add_eos_token_id(EOS_ID)
    writer.add_add_bos_token(True)
    writer.add_chat_template(CHAT_TEMPLATE)

    for name, dims in tensor_shapes(shape).items():
        if name.endswith("norm.weight"):
            data = np.ones(dims, dtype=np.float32)
            writer.add_tensor(name, data)
            continue
        data = rng.normal(0.0, 0.02, size=dims).astype(np.float32)
        if writes_on and name == "output.weight":
            data *= 100.0
            data[EOS_ID] = 0.0
        if quantised and name.startswith("blk."):
            qtype = gguf.GGMLQuantizationType.Q4_0
            writer.add_tensor(name, gguf.quants.quantize(data, qtype), raw_dtype=qtype)
        else:
            writer.add_tensor(name, data)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


def make_kind_gguf(
    path: Path,
    architecture: str = ARCHITECTURE,
    *,
    pooling: int | None = None,
    labels: list[str] | None = None,
    token_types: int | None = None,
    file_type: str | None = None,
) -> Path:
    """A GGUF file whose header says what kind of model it is, with one small tensor:
    ``pooling`` (the engine's pooling type: 1 mean, 2 first token, 3 last, 4 rank), a
    classifier's ``labels``, the count of ``token_types``, and ``general.type``
    ("mmproj" for a vision projector). Only its header is meant to be read."""
    import gguf
    import numpy as np

    writer = gguf.GGUFWriter(str(path), architecture)
    writer.add_name(f"tiny-{architecture}")
    if file_type is not None:
        writer.add_type(file_type)
    writer.add_context_length(CONTEXT_LENGTH)
    writer.add_embedding_length(EMBEDDING)
    writer.add_block_count(1)
    writer.add_head_count(HEADS)
    if pooling is not None:
        writer.add_pooling_type(gguf.PoolingType(pooling))
    if labels is not None:
        writer.add_classifier_output_labels(labels)
    if token_types is not None:
        writer.add_token_type_count(token_types)
    writer.add_tensor("token_embd.weight", np.zeros((8, EMBEDDING), dtype=np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path
