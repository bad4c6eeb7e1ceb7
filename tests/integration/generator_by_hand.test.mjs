// A generator the station does not drive, set by hand at the simulated lab's
// front panel (its control port), as the demo's operator does: the station's
// one-time check proposes the amplitude, the operator sets it, the step passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startLab, startStationOnLab } from './lab_harness.mjs';

test('the manual-generator dialog on the simulated lab, set at its front panel', async () => {
    const lab = await startLab();
    const st = await startStationOnLab(lab, { items: [1301], config: { awg_type: 'manual' } });
    try {
        const answer = await st.post('/start_test_with_overlap_check');
        assert.equal(answer.status, 'success', JSON.stringify(answer));
        await lab.send('MODE PAIR_A_TM_4_P1_NONLINEAR');
        // What the step's instructions say: 0.3 V at 45 MHz into 50 ohm.
        await lab.send('GENERATOR 0.3');
        let from = st.events.length;
        await st.post('/save_waveform');
        const dialog = await st.next((e) => e.name === 'show_interference_amplitude_dialog', { from, what: 'the disturber dialog' });
        await st.next((e) => e.name === 'save_progress_update' && e.payload.percentage === 0
            && e.payload.message === 'adjust_interference_amplitude', { from });
        const ideal = dialog.payload.ideal_voltage_mV;
        assert.ok(ideal > 300 && ideal < 400, JSON.stringify(dialog.payload));
        assert.equal(dialog.payload.interference_not_found, undefined, 'the disturber was found');

        await lab.send(`GENERATOR ${ideal / 1000}`);
        from = st.events.length;
        await st.post('/save_waveform');
        await st.next((e) => e.name === 'test_completed', { from, timeout: 120000 });
        const [result] = await st.get('/get_test_results');
        assert.equal(result.test_id, '1301');
        assert.equal(result.status, 'PASS', result.actual_value);
    } finally {
        await st.stop();
        await lab.stop();
    }
});
