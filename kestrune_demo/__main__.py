"""python -m kestrune_demo "prompt" ["prompt" ...] [--prompts-file FILE] [--batch N]: chat with the
packaged small model through the library. One prompt streams its answer; several decode together,
--batch at a time (continuous batching), and each answer is printed when the batch is done."""

from __future__ import annotations

import argparse
import sys
import time

from . import sampling
from .device import default_kind
from .session import open_session


def parse_args(argv=None) -> argparse.Namespace:
    s = sampling.Settings()
    p = argparse.ArgumentParser(prog="python -m kestrune_demo",
                                description="Text generation with a small chat model through _kestrune's kernels.")
    p.add_argument("prompt", nargs="*", help="the user message (several: a batch of conversations)")
    p.add_argument("--prompts-file", help="more user messages, one per line (blank lines skipped)")
    p.add_argument("--batch", type=int, default=None,
                   help="sequences decoded together (default: all prompts, at most 8)")
    p.add_argument("--device", choices=["cpu", "emulated", "gpu"], default=None,
                   help="cpu flavour, launch flavour on the emulated device, or launch flavour on a GPU "
                        "(default: the GPU when there is one, else cpu)")
    p.add_argument("--max-tokens", type=int, default=64, help="new tokens at most (default 64)")
    p.add_argument("--sampler", choices=sampling.available(), default="greedy",
                   help="token choice (default greedy); the list is what this build registers")
    p.add_argument("--temperature", type=float, default=s.temperature)
    p.add_argument("--seed", type=int, default=s.seed)
    p.add_argument("--repetition-penalty", type=float, default=s.repetition_penalty,
                   help="applied to the last --penalty-window tokens (default 1: off)")
    p.add_argument("--penalty-window", type=int, default=s.penalty_window)
    p.add_argument("--top-k", type=int, default=s.top_k)
    p.add_argument("--top-p", type=float, default=s.top_p)
    p.add_argument("--min-p", type=float, default=s.min_p)
    p.add_argument("--top-a", type=float, default=s.top_a)
    p.add_argument("--nsigma", type=float, default=s.nsigma)
    p.add_argument("--xtc-top-n", dest="xtc_threshold_n", type=int, default=s.xtc_threshold_n)
    p.add_argument("--xtc-probability", type=float, default=s.xtc_probability)
    p.add_argument("--eta", type=float, default=s.eta)
    p.add_argument("--typical", type=float, default=s.typical)
    p.add_argument("--tfs", type=float, default=s.tfs)
    p.add_argument("--mirostat-tau", type=float, default=s.mirostat_tau)
    p.add_argument("--mirostat-eta", type=float, default=s.mirostat_eta)
    p.add_argument("--dry-multiplier", type=float, default=s.dry_multiplier)
    p.add_argument("--dry-allowed-length", type=int, default=s.dry_allowed_length)
    p.add_argument("--no-graphs", action="store_true", help="launch flavour: do not replay captured graphs")
    p.add_argument("--raw", action="store_true", help="use the prompt as is, without the chat template")
    args = p.parse_args(argv)
    if args.max_tokens < 1:
        p.error("--max-tokens must be at least 1")
    if args.prompts_file:
        with open(args.prompts_file, encoding="utf-8") as f:
            args.prompt += [line.rstrip("\n") for line in f if line.strip()]
    if not args.prompt:
        p.error("give at least one prompt (or --prompts-file)")
    if args.batch is None:
        args.batch = min(len(args.prompt), 8)
    if args.batch < 1:
        p.error("--batch must be at least 1")
    return args


def settings_from(args: argparse.Namespace) -> sampling.Settings:
    fields = sampling.Settings.__dataclass_fields__
    return sampling.Settings(**{k: v for k, v in vars(args).items() if k in fields})


def main(argv=None) -> int:
    args = parse_args(argv)
    kind = args.device or default_kind()
    t0 = time.perf_counter()
    if len(args.prompt) > 1:
        return main_batch(args, kind, t0)
    session = open_session(kind, capacity_tokens=None, graphs=not args.no_graphs)
    try:
        ids = session.prompt_ids(args.prompt[0], raw=args.raw)
        session.reserve(len(ids) + args.max_tokens)
        print(f"[{session.model_name}, {session.backend.name} on {session.device_name}; "
              f"ready in {time.perf_counter() - t0:.1f} s; {len(ids)} prompt tokens]", file=sys.stderr)
        result = session.generate(ids, args.max_tokens, settings_from(args),
                                  on_text=lambda text: (sys.stdout.write(text), sys.stdout.flush()))
    finally:
        session.close()
    print()
    print(f"[prefill: {result.prompt_tokens} tokens, {result.prefill_tokens_per_second:.1f} tokens/s; "
          f"decode: {result.decode_steps} steps, {result.decode_tokens_per_second:.2f} tokens/s; "
          f"device: {session.device_name}{'; stopped at end of turn' if result.stopped_at_eos else ''}]")
    return 0


def main_batch(args: argparse.Namespace, kind: str, t0: float) -> int:
    session = open_session(kind, capacity_tokens=None, graphs=not args.no_graphs)
    try:
        prompts = [session.prompt_ids(text, raw=args.raw) for text in args.prompt]
        session.reserve(max(len(p) for p in prompts) + args.max_tokens, args.batch)
        print(f"[{session.model_name}, {session.backend.name} on {session.device_name}; "
              f"ready in {time.perf_counter() - t0:.1f} s; {len(prompts)} prompts, batch {args.batch}]",
              file=sys.stderr)
        batch = session.generate_batch(prompts, args.max_tokens, settings_from(args), args.batch)
    finally:
        session.close()
    for i, (text, result) in enumerate(zip(args.prompt, batch.results)):
        print(f"--- [{i}] {text}")
        print(result.text)
    prefill_tokens = sum(r.prompt_tokens for r in batch.results)
    prefill_seconds = sum(r.prefill_seconds for r in batch.results)
    rate = prefill_tokens / prefill_seconds if prefill_seconds > 0 else float("inf")
    print(f"[prefill: {prefill_tokens} tokens, {rate:.1f} tokens/s; decode: batch {args.batch}, "
          f"{batch.decode_steps} steps, {batch.decode_tokens} tokens, {batch.decode_tokens_per_second:.2f} tokens/s; "
          f"device: {session.device_name}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
