"""Conversion of trained weights into a TensorFlow Lite flatbuffer."""

import tempfile

import tensorflow as tf

import network


class _Servable(tf.Module):
    def __init__(self, kind, weights):
        super().__init__(name=f"{kind.name}_model")
        self.weights = {name: tf.Variable(value, name=name.replace("/", "_"), trainable=False)
                        for name, value in weights.items()}
        spec = tf.TensorSpec([None, 1, network.WINDOW, 1], tf.float32, name=kind.signature_input)
        self.serve = tf.function(lambda x: {"prediction": network.forward(self.weights, kind, x)},
                                 input_signature=[spec])


def to_tflite(kind, weights):
    """weights: numpy dict taking raw microvolts (network.export_weights) -> .tflite bytes."""
    servable = _Servable(kind, weights)
    with tempfile.TemporaryDirectory() as saved:
        tf.saved_model.save(servable, saved, signatures={"serving_default": servable.serve})
        converter = tf.lite.TFLiteConverter.from_saved_model(saved)
        if kind.float16:
            converter.optimizations = [tf.lite.Optimize.DEFAULT]
            converter.target_spec.supported_types = [tf.float16]
            # recorded as the "reduced_precision_support" metadata: float16 storage, float32 arithmetic
            converter.target_spec._experimental_supported_accumulation_type = tf.float32
        converter.exclude_conversion_metadata = not kind.conversion_metadata
        return converter.convert()
