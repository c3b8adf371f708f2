// Builds a block of samples, cuts it, joins it and looks at it.
var iq = new IQData("tone");
iq.setLength(1000);
iq.setSampleRate(48000);
iq.setCenterFrequency(145.8);

// One cycle every 48 samples: a 1 kHz tone at 48 kS/s.
var buf = new Float32Array(2 * 1000);
for (var i = 0; i < 1000; i++) {
    buf[2 * i] = Math.cos(2 * Math.PI * i / 48);
    buf[2 * i + 1] = Math.sin(2 * Math.PI * i / 48);
}
print("written: " + iq.setSamples(0, buf));
print("level: " + iq.rms().toFixed(1) + " dB, duration " + iq.getDuration() + " s");

var head = iq.part(0, 100);
head.append(iq.part(900, 100));
print("cut and joined: " + head.getLength() + " samples at " + head.getCenterFrequency() + " MHz");

iq.setAttribute({ source: "example", tone_hz: 1000 });
print("attribute: " + JSON.stringify(iq.getAttribute()));
iq.dump();
