#!/usr/bin/python3
"""Small models with the tensor names and shapes the AI voices expect, so the
loader, the pool, the sessions and the block pipeline run the real runtime on
them: a content encoder (one 768-value frame per 320 samples), two generators
(400 samples per frame; one shaped by its features, one a steady 200 Hz sine
on the shipped voices' speaker rows; and one that answers too few samples),
an RMVPE-shaped pitch model that always finds about 100 Hz, an FCPE-shaped one
that answers 150 Hz, and the mel basis files. Also an echo voice, whose
encoder passes the samples through and whose generator plays them back at
40 kHz, so a click reaches the output as a click; and an encoder that refuses
input that is not whole 8 ms steps, which the pool's 100 ms check is not.
Usage: make_test_models.py OUTDIR"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="vocari-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def content_encoder(path, weights, whole_steps=0):
    nodes = [
        helper.make_node("Conv", ["source", "w"], ["frames"], strides=[320], kernel_shape=[320]),
        helper.make_node("Transpose", ["frames"], ["embed"], perm=[0, 2, 1]),
    ]
    inits = [const("w", weights)]
    if whole_steps:
        # Folding the input into rows of whole_steps samples fails at run time
        # when it does not divide; the unfolded input then goes on as before.
        nodes[0].input[0] = "checked"
        nodes[:0] = [helper.make_node("Reshape", ["source", "rows"], ["folded"]),
                     helper.make_node("Reshape", ["folded", "flat"], ["checked"])]
        inits += [const("rows", np.array([1, -1, whole_steps], np.int64)),
                  const("flat", np.array([1, 1, -1], np.int64))]
    graph = helper.make_graph(
        nodes, "content", [helper.make_tensor_value_info("source", TensorProto.FLOAT, [1, 1, "n"])],
        [helper.make_tensor_value_info("embed", TensorProto.FLOAT, [1, "F", 768])], inits)
    save(graph, path)


def pass_through_weights():
    """The first 320 of the 768 features of a frame are its 320 samples."""
    weights = np.zeros((768, 1, 320), np.float32)
    for c in range(320):
        weights[c, 0, c] = 1.0
    return weights


def generator_inputs():
    f, i = TensorProto.FLOAT, TensorProto.INT64
    return [
        helper.make_tensor_value_info("phone", f, [1, "T", 768]),
        helper.make_tensor_value_info("phone_lengths", i, [1]),
        helper.make_tensor_value_info("pitch", i, [1, "T"]),
        helper.make_tensor_value_info("pitchf", f, [1, "T"]),
        helper.make_tensor_value_info("ds", i, [1]),
        helper.make_tensor_value_info("rnd", f, [1, 192, "T"]),
    ]


def feature_generator(path, rng, per_frame=400):
    weights = (rng.standard_normal((768, per_frame)) * 0.05).astype(np.float32)
    nodes = [
        helper.make_node("MatMul", ["phone", "w"], ["mixed"]),
        helper.make_node("Tanh", ["mixed"], ["shaped"]),
        helper.make_node("Reshape", ["shaped", "shape"], ["audio"]),
    ]
    graph = helper.make_graph(nodes, "generator", generator_inputs(),
                              [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, "L"])],
                              [const("w", weights), const("shape", np.array([1, 1, -1], np.int64))])
    save(graph, path)


def sine_generator(path):
    """Sings on speaker rows 2 to 7, the rows of the shipped voices, and is
    silent on rows 0 and 1; a row past 7 fails, as a voice's missing row does."""
    step = np.float32(2 * np.pi * 200.0 / 40000.0)
    nodes = [
        helper.make_node("Gather", ["row_levels", "ds"], ["level"], axis=0),
        helper.make_node("Shape", ["pitchf"], ["dims"]),
        helper.make_node("Gather", ["dims", "one"], ["frames"], axis=0),
        helper.make_node("Mul", ["frames", "per_frame"], ["count"]),
        helper.make_node("Cast", ["count"], ["count_f"], to=TensorProto.FLOAT),
        helper.make_node("Range", ["zero", "count_f", "unit"], ["index"]),
        helper.make_node("Mul", ["index", "step"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        helper.make_node("Mul", ["wave", "level"], ["scaled"]),
        helper.make_node("Reshape", ["scaled", "shape"], ["audio"]),
    ]
    inits = [const("one", np.array(1, np.int64)), const("per_frame", np.array(400, np.int64)),
             const("zero", np.array(0, np.float32)), const("unit", np.array(1, np.float32)),
             const("step", np.array(step, np.float32)),
             const("row_levels", np.array([0, 0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5], np.float32)),
             const("shape", np.array([1, 1, -1], np.int64))]
    graph = helper.make_graph(nodes, "sine", generator_inputs(),
                              [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, "L"])], inits)
    save(graph, path)


def echo_generator(path):
    """Plays each 10 ms frame's half of its doubled 20 ms encoder frame at
    40 kHz (linear interpolation, 160 samples to 400): frame t takes half t mod 2."""
    interp = np.zeros((160, 400), np.float32)
    for k in range(400):
        at = k * 0.4
        lo = min(int(at), 159)
        frac = at - lo if lo < 159 else 0.0
        interp[lo, k] += 1.0 - frac
        if frac > 0.0:
            interp[lo + 1, k] += frac
    nodes = [
        helper.make_node("Slice", ["phone", "starts", "ends", "axes"], ["samples"]),
        helper.make_node("Reshape", ["samples", "halves_shape"], ["halves"]),
        helper.make_node("Shape", ["phone"], ["dims"]),
        helper.make_node("Gather", ["dims", "one"], ["frames"], axis=0),
        helper.make_node("Range", ["zero", "frames", "one"], ["index"]),
        helper.make_node("Mod", ["index", "two"], ["parity"]),
        helper.make_node("Unsqueeze", ["parity", "last_axis"], ["parity_column"]),
        helper.make_node("Equal", ["parity_column", "which_half"], ["picked"]),
        helper.make_node("Cast", ["picked"], ["picked_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["picked_f", "mask_shape"], ["mask"]),
        helper.make_node("Mul", ["halves", "mask"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "half_axis"], ["half"], keepdims=0),
        helper.make_node("MatMul", ["half", "interp"], ["played"]),
        helper.make_node("Reshape", ["played", "shape"], ["audio"]),
    ]
    inits = [const("starts", np.array([0], np.int64)), const("ends", np.array([320], np.int64)),
             const("axes", np.array([2], np.int64)), const("halves_shape", np.array([1, -1, 2, 160], np.int64)),
             const("one", np.array(1, np.int64)), const("zero", np.array(0, np.int64)),
             const("two", np.array(2, np.int64)), const("last_axis", np.array([1], np.int64)),
             const("which_half", np.array([0, 1], np.int64)), const("mask_shape", np.array([1, -1, 2, 1], np.int64)),
             const("half_axis", np.array([2], np.int64)), const("interp", interp),
             const("shape", np.array([1, 1, -1], np.int64))]
    graph = helper.make_graph(nodes, "echo", generator_inputs(),
                              [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, "L"])], inits)
    save(graph, path)


def rmvpe(path):
    bias = np.full(360, -6.0, np.float32)
    bias[100] = 6.0  # 3997.38 cents: about 100.6 Hz in every frame
    nodes = [
        helper.make_node("Transpose", ["input"], ["rows"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["rows", "w"], ["mixed"]),
        helper.make_node("Add", ["mixed", "bias"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["output"]),
    ]
    graph = helper.make_graph(nodes, "rmvpe", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 128, "P"])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, "P", 360])],
                              [const("w", np.zeros((128, 360), np.float32)), const("bias", bias)])
    save(graph, path)


def fcpe(path):
    nodes = [
        helper.make_node("Transpose", ["wav"], ["signal"], perm=[0, 2, 1]),
        helper.make_node("Conv", ["signal", "w", "b"], ["frames"], strides=[160], kernel_shape=[160]),
        helper.make_node("Reshape", ["frames", "shape"], ["f0"]),
    ]
    graph = helper.make_graph(nodes, "fcpe", [helper.make_tensor_value_info("wav", TensorProto.FLOAT, [1, "n", 1])],
                              [helper.make_tensor_value_info("f0", TensorProto.FLOAT, [1, "F"])],
                              [const("w", np.zeros((1, 1, 160), np.float32)), const("b", np.array([150.0], np.float32)),
                               const("shape", np.array([1, -1], np.int64))])
    save(graph, path)


def matrix(path, values):
    with open(path, "wb") as out:
        out.write(np.array(values.shape, np.int32).tobytes())
        out.write(values.astype(np.float32).tobytes())


def mel_basis():
    """Triangular bands spaced on the mel scale over 513 bins of a 1024-point FFT at 16 kHz."""
    mel = lambda hz: 1127.0 * np.log(1.0 + hz / 700.0)
    hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    edges = hz(np.linspace(mel(30.0), mel(8000.0), 130))
    bins = np.arange(513) * 16000.0 / 1024.0
    basis = np.zeros((128, 513), np.float32)
    for m in range(128):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        basis[m] = np.maximum(0.0, np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid)))
    return basis


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)
    content_encoder(os.path.join(out, "content.onnx"), (rng.standard_normal((768, 1, 320)) * 0.05).astype(np.float32))
    content_encoder(os.path.join(out, "content_echo.onnx"), pass_through_weights())
    content_encoder(os.path.join(out, "content_whole_steps.onnx"), pass_through_weights(), whole_steps=128)
    feature_generator(os.path.join(out, "gen.onnx"), rng)
    feature_generator(os.path.join(out, "gen_short.onnx"), rng, per_frame=40)
    sine_generator(os.path.join(out, "gen_sine.onnx"))
    echo_generator(os.path.join(out, "gen_echo.onnx"))
    rmvpe(os.path.join(out, "rmvpe.onnx"))
    fcpe(os.path.join(out, "fcpe.onnx"))
    basis = mel_basis()
    matrix(os.path.join(out, "mel_basis.bin"), basis)
    matrix(os.path.join(out, "mel_basis_513x128.bin"), basis.T.copy())


if __name__ == "__main__":
    main()
