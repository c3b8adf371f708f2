// Real samples: fills a FloatData with a tone and saves it as a WAV file.
var f = new FloatData("tone");
f.setLength(8000);
f.setSampleRate(8000);
var buf = new Float32Array(8000);
for (var i = 0; i < 8000; i++) buf[i] = 0.5 * Math.sin(2 * Math.PI * 440 * i / 8000);
f.setSamples(0, buf);
print("mean " + f.mean().toFixed(4) + ", std " + f.std().toFixed(4) + ", " + f.getDuration() + " s");
print("saved: " + f.saveToFile("tone.wav"));
